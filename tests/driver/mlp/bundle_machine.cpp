/*
 * Builds the channel profiles and CAPI messages that the bundle tests feed to the driver, and
 * plays both ends of a call around it: the client through put(), the adapter through up() and
 * flush(). client_with_bundle() makes the bundle, and dialled_bundle() or answered_bundle() takes
 * its master into a call; bundle_with_slave_call() and connect_slave() go on to a slave's call.
 * Indications settle the machine, so that a link's state can be read right after them. What the
 * links put is read back from the fake's records through sent() and frames().
 */
#include "bundle_machine.h"

#include "orva/kernel/kernel.h"

namespace orva::pc::link_test {

namespace {

void put_string(Bytes& out, const std::string& s) {
    if (!s.empty()) {
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
    }
}

// Counts the terminating zero that put_string() adds, so "12" gives 3. An empty string gives 0 and
// put_string() writes nothing for it; the two must agree, or the lengths no longer match the
// strings in the entry.
u8 stored_length(const std::string& s) {
    return s.empty() ? 0 : static_cast<u8>(s.size() + 1);
}

// Writes a CAPI struct as one length byte and the contents, so an empty one is a single 0. CAPI
// keeps the length value 255 for a longer form, so the contents must stay below 255 bytes.
void append_struct(Bytes& m, const Bytes& bytes) {
    m.push_back(static_cast<u8>(bytes.size()));
    m.insert(m.end(), bytes.begin(), bytes.end());
}

} // namespace

Bytes build_profile(const ProfileSpec& spec) {
    Bytes p(orva::profile::kProfileHeadSize, 0);
    std::memcpy(p.data(), "alpha", 5);
    std::memcpy(p.data() + 22, spec.own_number.data(), spec.own_number.size());
    u8 answers = 0;
    u8 dials = 0;
    for (const LinkSpec& link : spec.links) {
        // A link that is neither kDial nor kAnswer counts on both sides: one kBoth entry gives
        // answers 1 and dials 1, while the entry count at offset 134 is still 1.
        answers = static_cast<u8>(answers + (link.kind != kDial ? 1 : 0));
        dials = static_cast<u8>(dials + (link.kind != kAnswer ? 1 : 0));
    }
    p[88] = spec.answer_protocol;
    p[89] = spec.dial_protocol;
    p[90] = answers;
    p[91] = dials;
    p[92] = spec.automatic;
    p[94] = spec.add_percent;
    p[95] = spec.drop_percent;
    capi_put_u16(p.data() + 96, spec.add_period);
    capi_put_u16(p.data() + 98, spec.drop_period);
    // At most 31 characters go into the 32 bytes before offset 132, so the zero fill leaves a
    // terminator. A link's controller name is cut the same way, to 14 of 15 bytes.
    std::memcpy(p.data() + 100, spec.name.data(), std::min<std::size_t>(spec.name.size(), 31));
    p[132] = spec.answer_multilink;
    p[133] = spec.dial_multilink;
    capi_put_u16(p.data() + 134, static_cast<u16>(spec.links.size()));
    for (const LinkSpec& link : spec.links) {
        Bytes entry(orva::profile::kLinkEntryHeadSize, 0);
        entry[1] = link.kind;
        entry[2] = link.number_filter;
        entry[3] = link.subaddress_filter;
        entry[4] = stored_length(link.own_number);
        entry[5] = stored_length(link.own_subaddress);
        entry[6] = stored_length(link.call_number);
        entry[7] = stored_length(link.call_subaddress);
        std::memcpy(entry.data() + 8, link.controller.data(),
                    std::min<std::size_t>(link.controller.size(), 14));
        entry[23] = link.index;
        put_string(entry, link.own_number);
        put_string(entry, link.own_subaddress);
        put_string(entry, link.call_number);
        put_string(entry, link.call_subaddress);
        entry[0] = static_cast<u8>(entry.size());
        p.insert(p.end(), entry.begin(), entry.end());
    }
    return p;
}

// The fields are positional, so an absent one still goes in as an empty struct. The called number
// "12" becomes 3, 0x80, '1', '2'. The total length is known only at the end and is written last.
Bytes connect_ind(u16 applid, u32 plci, u16 cip, const std::string& called,
                  const std::string& called_subaddress, const Bytes& hlc) {
    Bytes m = message(14, applid, isdnorva::CAPI_CONNECT, isdnorva::CAPI_IND, plci, 0x4001);
    capi_put_u16(m.data() + 12, cip);
    Bytes number;
    if (!called.empty()) {
        number.push_back(0x80);
        number.insert(number.end(), called.begin(), called.end());
    }
    append_struct(m, number);
    append_struct(m, {}); // calling number
    Bytes subaddress;
    if (!called_subaddress.empty()) {
        subaddress.push_back(0x80);
        subaddress.push_back(0x50);
        subaddress.insert(subaddress.end(), called_subaddress.begin(), called_subaddress.end());
    }
    append_struct(m, subaddress);
    append_struct(m, {}); // calling subaddress
    append_struct(m, {}); // BC
    append_struct(m, {}); // LLC
    append_struct(m, hlc);
    append_struct(m, {}); // additional info
    append_struct(m, {}); // second calling party
    capi_put_u16(m.data(), static_cast<u16>(m.size()));
    return m;
}

// Only the address of `data` goes into the message, so the caller's buffer must stay alive while
// the message is in use.
Bytes data_b3_req(u16 applid, u32 ncci, u16 handle, const Bytes& data, u16 msgno) {
    Bytes m = message(30, applid, isdnorva::CAPI_DATA_B3, isdnorva::CAPI_REQ, ncci, msgno);
    capi_put_u16(m.data() + 16, static_cast<u16>(data.size()));
    capi_put_u16(m.data() + 18, handle);
    isdnorva::capi_put_u64(m.data() + 22, reinterpret_cast<std::uintptr_t>(data.data()));
    return m;
}

void BundleTest::SetUp() {
    LinkMachineTest::SetUp();
    fake.answering = test::Answering::Queued;
}

u16 BundleTest::new_client(Context** out) {
    return register_app(out, "alpha");
}

// The confirmation is found by its function code and must carry back message number 0x4242.
// Reading the queue empties it, so later reads show only newer messages.
int BundleTest::multilink_on(u16 client, const Bytes& profile) {
    Bytes m = manufacturer(16, client, isdnorva::CAPI_REQ, alpha->controller,
                           orva::MANU_ORVA_REQUEST_MLP_ON);
    isdnorva::capi_put_u16(m.data() + 6, 0x4242);
    m.insert(m.end(), profile.begin(), profile.end());
    capi_put_u16(m.data(), static_cast<u16>(m.size()));
    EXPECT_EQ(put(client, m), 0);
    settle();
    int value = -1;
    for (const Bytes& got : client_got(client)) {
        if (got[4] == isdnorva::CAPI_MANUFACTURER && got[5] == isdnorva::CAPI_CONF &&
            function_of(got) == orva::MANU_ORVA_REQUEST_MLP_ON) {
            EXPECT_EQ(got.size(), 20u);
            EXPECT_EQ(capi_get_u16(got.data() + 6), 0x4242);
            value = static_cast<int>(capi_get_u32(got.data() + 16));
        }
    }
    return value;
}

// Walks `n` steps from the master: 0 gives the master itself, 1 the first slave. The result is
// null when the client has no bundle or the list is shorter.
MP* BundleTest::slave(u16 client, u32 n) const {
    DevMLP* bundle = bundle_of(client);
    MP* link = bundle != nullptr ? bundle->master : nullptr;
    for (u32 i = 0; link != nullptr && i < n; ++i) {
        link = link->next;
    }
    return link;
}

void BundleTest::settle(std::int64_t ms) {
    pc->kernel().run_for(ms * orva::kernel::kUnitsPerMillisecond);
}

void BundleTest::flush() {
    // An answer can make the driver put a further request, whose answer is queued in turn, so one
    // round may not be enough. The limit of 8 ends an exchange that never runs dry.
    for (int round = 0; round < 8 && fake.queued() != 0; ++round) {
        on_thread([&] { fake.flush(); });
        settle();
    }
}

void BundleTest::up(Bytes m) {
    indicate(alpha, std::move(m));
    settle();
}

// Filters by the CAPI header: ApplID at offset 2, command at 4, subcommand at 5. Links have ids of
// their own, so what a link put is found under its ApplID, not the client's.
std::vector<Bytes> BundleTest::sent(u16 applid, u8 command, u8 subcommand, std::size_t from) const {
    std::vector<Bytes> out;
    for (std::size_t i = from; i < fake.received.size(); ++i) {
        const Bytes& m = fake.received[i].bytes;
        if (capi_get_u16(m.data() + 2) == applid && m[4] == command && m[5] == subcommand) {
            out.push_back(m);
        }
    }
    return out;
}

std::vector<Bytes> BundleTest::frames(const MP* link, std::size_t from) const {
    std::vector<Bytes> out;
    for (std::size_t i = from; i < fake.data.size(); ++i) {
        // The link's present address is compared, so frames it put under an earlier NCCI are not
        // found.
        if (fake.data[i].ncci == link->address) {
            out.push_back(fake.data[i].bytes);
        }
    }
    return out;
}

Bytes BundleTest::last_frame(const MP* link) const {
    const std::vector<Bytes> all = frames(link);
    return all.empty() ? Bytes{} : all.back();
}

u32 BundleTest::slots_taken() const {
    u32 n = 0;
    for (const isdnorva::ContextSlot& slot : capi->slots) {
        n += slot.context != nullptr ? 1 : 0;
    }
    return n;
}

u32 BundleTest::bundles_in_use() const {
    u32 n = 0;
    for (const auto& instance : capi->bundle_store) {
        for (const DevMLP& bundle : instance) {
            n += bundle.in_use ? 1 : 0;
        }
    }
    return n;
}

// A gtest ASSERT cannot be used where a value is returned, and EXPECT does not stop the function,
// so callers must test `bundle` for null.
u16 BundleTest::client_with_bundle(const ProfileSpec& spec, DevMLP** bundle) {
    const u16 client = new_client();
    EXPECT_EQ(multilink_on(client, build_profile(spec)), 1);
    *bundle = bundle_of(client);
    EXPECT_NE(*bundle, nullptr);
    return client;
}

u16 BundleTest::dialled_bundle(const ProfileSpec& spec, u32* ncci, u16 cip) {
    DevMLP* bundle = nullptr;
    const u16 client = client_with_bundle(spec, &bundle);
    if (bundle == nullptr) {
        return client;
    }
    const u16 master = bundle->master->applid;
    Bytes req = message(14, client, isdnorva::CAPI_CONNECT, isdnorva::CAPI_REQ, alpha->controller);
    capi_put_u16(req.data() + 12, cip);
    const Bytes called = {3, 0x80, '2', '1'};
    req.insert(req.end(), called.begin(), called.end());
    for (int i = 0; i < 8; ++i) {
        req.push_back(0); // calling, subaddresses, B protocol, BC, LLC, HLC, additional
    }
    capi_put_u16(req.data(), static_cast<u16>(req.size()));
    EXPECT_EQ(put(client, req), 0);
    flush();
    const auto confs = sent(master, isdnorva::CAPI_CONNECT, isdnorva::CAPI_REQ);
    EXPECT_EQ(confs.size(), 1u);
    // The master's address is the PLCI once the connect confirmation is in; after the CONNECT_B3
    // confirmation the same field holds the NCCI. Each is therefore read only after its flush().
    const u32 plci = bundle->master->address;
    up(message(12, master, isdnorva::CAPI_CONNECT_ACTIVE, isdnorva::CAPI_IND, plci));
    EXPECT_EQ(
        put(client, message(12, client, isdnorva::CAPI_CONNECT_ACTIVE, isdnorva::CAPI_RESP, plci)),
        0);
    EXPECT_EQ(put(client, message(13, client, isdnorva::CAPI_CONNECT_B3, isdnorva::CAPI_REQ, plci)),
              0);
    flush();
    *ncci = bundle->master->address;
    up(message(13, master, isdnorva::CAPI_CONNECT_B3_ACTIVE, isdnorva::CAPI_IND, *ncci));
    EXPECT_EQ(put(client, message(12, client, isdnorva::CAPI_CONNECT_B3_ACTIVE, isdnorva::CAPI_RESP,
                                  *ncci)),
              0);
    settle();
    EXPECT_EQ(bundle->master->state, isdnorva::MP_PPP);
    return client;
}

u16 BundleTest::answered_bundle(const ProfileSpec& spec, u32* plci) {
    DevMLP* bundle = nullptr;
    const u16 client = client_with_bundle(spec, &bundle);
    if (bundle == nullptr) {
        return client;
    }
    const u16 master = bundle->master->applid;
    Bytes listen =
        message(26, client, isdnorva::CAPI_LISTEN, isdnorva::CAPI_REQ, alpha->controller);
    // In the CIP mask bit n stands for CIP value n, so 0x104 covers 2 and 8; the call offered
    // below has CIP 2.
    capi_put_u32(listen.data() + 16, 0x104);
    EXPECT_EQ(put(client, listen), 0);
    settle();
    *plci = alpha->controller | 0x100;
    up(connect_ind(master, *plci, 2));
    Bytes resp = message(19, client, isdnorva::CAPI_CONNECT, isdnorva::CAPI_RESP, *plci, 0x4001);
    resp[14] = 0; // B protocol: the default
    EXPECT_EQ(put(client, resp), 0);
    settle();
    return client;
}

// Expects a slave that has already answered its call; PLCI 0x201 then gives NCCI 0x10201. A
// failing ASSERT ends only this helper, and the calling test runs on unless it checks for that.
void BundleTest::connect_slave(MP* link) {
    const u32 plci = link->address;
    up(message(12, link->applid, isdnorva::CAPI_CONNECT_ACTIVE, CAPI_IND, plci));
    ASSERT_EQ(link->state, isdnorva::MP_CONNECTED);
    const u32 ncci = plci | 0x10000;
    up(message(13, link->applid, isdnorva::CAPI_CONNECT_B3, CAPI_IND, ncci));
    ASSERT_EQ(link->state, isdnorva::MP_B3_ANSWERED);
    up(message(13, link->applid, isdnorva::CAPI_CONNECT_B3_ACTIVE, CAPI_IND, ncci));
    ASSERT_EQ(link->state, isdnorva::MP_PPP);
}

u16 BundleTest::bundle_with_slave_call(const ProfileSpec& spec, u32* slave_plci) {
    u32 master_plci = 0;
    const u16 client = answered_bundle(spec, &master_plci);
    *slave_plci = alpha->controller | 0x200;
    // These are the number and subaddress answer_spec() gives its links; a spec whose first link
    // does not take them fails the state check.
    up(connect_ind(0, *slave_plci, 2, "12", "7"));
    EXPECT_EQ(slave(client, 1)->state, isdnorva::MP_ANSWERED);
    return client;
}

} // namespace orva::pc::link_test
