// A registry in memory for the settings store's tests and fuzz target: keys
// by path (compared ignoring case, as the system's are), values by name,
// with the refusals of the system: a value longer than the reader's buffer
// is too long, a user's secret makes every write fail. Every write is
// recorded in order.
#pragma once

#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store.h"

namespace orva::config::test {

// The adapters' class key on Windows 2000.
inline const std::string kNt =
    "System\\CurrentControlSet\\Control\\Class\\{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}";

// The type is the system's number for it: 1 for a text, 4 for a dword, 7 for a list of texts.
struct StoredValue {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> bytes;
};

// One successful write by the store. The key is the path as it was opened, not lower-cased, so a
// test can compare it with the path it built.
struct WriteRecord {
    std::string key;
    std::string name;
    std::uint32_t type;
    std::vector<std::uint8_t> bytes;
};

// Tests fill the table through the Set functions, which neither record nor refuse anything; the
// store works through the overrides. Handles are numbers from 1 up, and 0 means no key, both as a
// base and as a failed open.
class TableRegistry : public Registry {
  public:
    // Keys made on the way down, as a .reg import makes them.
    void SetValue(const std::string& key, const std::string& name, std::uint32_t type,
                  std::vector<std::uint8_t> bytes) {
        MakeKey(key);
        keys_[Lower(key)].values[name] = {type, std::move(bytes)};
    }
    // Without the zero the bytes end with the last character, as a registry value may, so readers
    // can be tried on unterminated text.
    void SetText(const std::string& key, const std::string& name, const std::string& text,
                 bool withZero = true) {
        std::vector<std::uint8_t> bytes(text.begin(), text.end());
        if (withZero) {
            bytes.push_back(0);
        }
        SetValue(key, name, 1, std::move(bytes));
    }
    void SetDword(const std::string& key, const std::string& name, std::uint32_t value) {
        std::vector<std::uint8_t> bytes(4);
        std::memcpy(bytes.data(), &value, 4);
        SetValue(key, name, 4, std::move(bytes));
    }
    // Goes down the path part by part: "A\B" makes "A", then "A\B", and lists "B" as a child of
    // "A". A key that exists keeps its values and children.
    void MakeKey(const std::string& path) {
        std::string at;
        std::size_t start = 0;
        while (start <= path.size()) {
            const std::size_t end = path.find('\\', start);
            const std::string part =
                path.substr(start, end == std::string::npos ? std::string::npos : end - start);
            const std::string parent = at;
            at = at.empty() ? part : at + "\\" + part;
            auto& k = keys_[Lower(at)];
            k.name = part;
            if (!parent.empty()) {
                auto& p = keys_[Lower(parent)];
                // A part already listed is not added again. The order of first making is kept, and
                // it is the order in which Subkey hands the children out.
                if (std::find(p.children.begin(), p.children.end(), part) == p.children.end()) {
                    p.children.push_back(part);
                }
            }
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
    }
    // The key path is compared ignoring case, the value's name exactly as written. The pointer
    // leads into the table itself, so a later write to the same value shows through it.
    const StoredValue* Value(const std::string& key, const std::string& name) const {
        auto k = keys_.find(Lower(key));
        if (k == keys_.end()) {
            return nullptr;
        }
        auto v = k->second.values.find(name);
        return v == k->second.values.end() ? nullptr : &v->second;
    }
    // A value's bytes and type, nothing where the value is missing: a check
    // of a value that a wrong write left out fails, and the cases after it run.
    std::optional<std::vector<std::uint8_t>> Bytes(const std::string& key,
                                                   const std::string& name) const {
        const StoredValue* v = Value(key, name);
        return v == nullptr ? std::nullopt : std::optional(v->bytes);
    }
    std::optional<std::uint32_t> Type(const std::string& key, const std::string& name) const {
        const StoredValue* v = Value(key, name);
        return v == nullptr ? std::nullopt : std::optional(v->type);
    }
    // Returns all the stored bytes, a closing zero included, so a test can tell a text stored with
    // its zero from one without.
    std::string Text(const std::string& key, const std::string& name) const {
        const StoredValue* v = Value(key, name);
        if (v == nullptr) {
            return "<missing>";
        }
        std::string s(v->bytes.begin(), v->bytes.end());
        return s;
    }
    bool HasKey(const std::string& key) const { return keys_.contains(Lower(key)); }

    // Makes Create and Write fail, while opening, reading and the Set functions go on working.
    bool refuseWrites = false;
    std::vector<WriteRecord> writes;

    // Base 0 takes the path as a full one; any other base must be an open handle, or at() throws.
    // A missing key gives 0 and is not made. The access flag is ignored.
    RegKey Open(RegKey base, const char* path, bool) override {
        std::string full = base != 0 ? open_.at(base) + "\\" + path : path;
        if (!keys_.contains(Lower(full))) {
            return 0;
        }
        open_[++next_] = full;
        return next_;
    }
    // Makes the missing keys along the path and also opens one that exists. Making a key is not
    // entered in writes, so tests look for it with HasKey.
    RegKey Create(RegKey base, const char* path) override {
        if (refuseWrites) {
            return 0;
        }
        std::string full = base != 0 ? open_.at(base) + "\\" + path : path;
        MakeKey(full);
        open_[++next_] = full;
        return next_;
    }
    void Close(RegKey key) override { open_.erase(key); }
    bool Subkey(RegKey key, std::uint32_t index, char* name, std::size_t size) override {
        const auto& children = keys_.at(Lower(open_.at(key))).children;
        if (index >= children.size()) {
            return false;
        }
        CopyField(name, size, children[index]);
        return true;
    }
    // On entry size is the room in the buffer, on success the length of the value. When the value
    // is missing or too long, type, data and size are left as they were.
    ReadStatus Read(RegKey key, const char* name, std::uint32_t* type, void* data,
                    std::uint32_t* size) override {
        const StoredValue* v = Value(open_.at(key), name);
        if (v == nullptr) {
            return ReadStatus::missing;
        }
        if (v->bytes.size() > *size) {
            return ReadStatus::too_long;
        }
        *type = v->type;
        *size = static_cast<std::uint32_t>(v->bytes.size());
        // An empty value has no bytes to copy (and its vector no data).
        if (!v->bytes.empty()) {
            std::memcpy(data, v->bytes.data(), v->bytes.size());
        }
        return ReadStatus::ok;
    }
    bool Write(RegKey key, const char* name, std::uint32_t type, const void* data,
               std::uint32_t size) override {
        if (refuseWrites) {
            return false;
        }
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        const std::string& path = open_.at(key);
        // The table is changed first and the write recorded after it, each with its own copy of
        // the bytes, so the caller's buffer need not outlive the call.
        keys_[Lower(path)].values[name] = {type, {bytes, bytes + size}};
        writes.push_back({path, name, type, {bytes, bytes + size}});
        return true;
    }
    std::size_t openKeys() const { return open_.size(); }

  private:
    struct Key {
        std::string name;
        std::vector<std::string> children;
        std::map<std::string, StoredValue> values;
    };
    static std::string Lower(std::string s) {
        for (char& c : s) {
            // tolower is undefined for negative values, which a plain char above 127 may have,
            // hence the cast to unsigned char.
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return s;
    }
    // Flat map by the full lower-cased path; the tree exists only in the lists of children.
    std::map<std::string, Key> keys_;
    std::map<RegKey, std::string> open_;
    // Counts up and is never set back, so a closed handle is not given out again and using one
    // throws instead of reaching another key.
    RegKey next_ = 0;
};

} // namespace orva::config::test
