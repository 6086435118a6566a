// The registry store's value readers on any type and bytes, as a value
// written by anyone comes back: the typed readers, the raw query, the
// enumeration, the decoders and the dump's text. The store must hand back
// the bytes it was given, and a decoder that accepts the bytes must agree
// with the typed reader of the same type.
#include "orva/registry/dump.hpp"
#include "orva/registry/store.hpp"
#include "orva/registry/text.hpp"
#include "orva/registry/value.hpp"

#include "fuzz_input.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

using namespace orva::registry;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "registry values: %s\n", what);
    std::abort();
}

// One store and one key for the whole run: every input writes the same
// value again, so nothing else of the store changes between inputs.
struct Fixture {
    Store store;
    KeyId key;
};

Fixture& fixture() {
    static std::optional<Fixture> made;
    if (!made) {
        auto opened = Store::open_in_memory();
        if (!opened.ok()) {
            broken("cannot open a store in memory");
        }
        Store store = std::move(*opened);
        auto created = store.create_key(u"\\Registry\\Machine\\Fuzz", {Parents::Create});
        if (!created.ok()) {
            broken("cannot create the key");
        }
        made.emplace(Fixture{std::move(store), created->id});
    }
    return *made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orva::fuzz::Input input(data, size);
    // A small number names a type Windows knows; the rest are raw numbers.
    const std::uint8_t selector = input.u8();
    const auto type = static_cast<ValueType>(selector < 0xF0 ? selector % 13 : input.u32());
    const std::span<const std::uint8_t> value_bytes = input.rest();
    const Bytes bytes(value_bytes.begin(), value_bytes.end());

    Fixture& f = fixture();
    if (f.store.set_value(f.key, u"Value", type, bytes) != Status::Ok) {
        broken("a value of any type and bytes could not be stored");
    }
    const auto queried = f.store.query_value(f.key, u"value");
    if (!queried.ok() || queried->type != type || queried->data != bytes) {
        broken("the stored value did not come back as it was given");
    }
    const auto listed = f.store.enum_value(f.key, 0);
    if (!listed.ok() || listed->data != bytes) {
        broken("the enumerated value differs from the stored one");
    }

    const auto text = f.store.get_string(f.key, u"Value");
    const auto strings = f.store.get_multi_string(f.key, u"Value");
    const auto dword = f.store.get_dword(f.key, u"Value");
    const auto binary = f.store.get_binary(f.key, u"Value");
    if (type == ValueType::Sz || type == ValueType::ExpandSz) {
        const auto decoded = decode_string(bytes);
        if (decoded.ok() != text.ok() || (decoded.ok() && *decoded != *text)) {
            broken("the string reader and the string decoder disagree");
        }
        if (text.ok()) {
            (void)to_utf8(*text);
        }
    }
    if (type == ValueType::MultiSz) {
        const auto decoded = decode_multi_string(bytes);
        if (decoded.ok() != strings.ok() || (decoded.ok() && *decoded != *strings)) {
            broken("the list reader and the list decoder disagree");
        }
    }
    if (type == ValueType::Dword && decode_dword(bytes).ok() != dword.ok()) {
        broken("the dword reader and the dword decoder disagree");
    }
    if (type == ValueType::DwordBigEndian && decode_dword_big_endian(bytes).ok() != dword.ok()) {
        broken("the dword reader and the big-endian decoder disagree");
    }
    (void)binary;
    (void)decode_qword(bytes);

    (void)format_value_data(type, bytes);
    (void)quote(from_utf16le(bytes));
    if (!dump(f.store, f.key).ok()) {
        broken("the key with the value cannot be dumped");
    }
    return 0;
}
