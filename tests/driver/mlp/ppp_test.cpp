// PPP on the bundle's links: the master's LCP edited for multilink in both
// directions, a slave's own LCP and PAP up to its joining the send ring,
// the client's frames as multilink fragments, and the reassembly of the
// peer's fragments (a table of arrivals against what the client gets).
#include "bundle_machine.h"
#include "tshark.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

namespace orva::pc::link_test {
namespace {

using isdnorva::CAPI_DATA_B3;

// An LCP (or other control protocol) frame: FF 03, protocol, code, id,
// Length and the options.
Bytes control(u16 protocol, u8 code, u8 id, const Bytes& options = {}) {
    Bytes f = {0xFF, 0x03, static_cast<u8>(protocol >> 8), static_cast<u8>(protocol), code, id};
    const u16 length = static_cast<u16>(4 + options.size());
    f.push_back(static_cast<u8>(length >> 8));
    f.push_back(static_cast<u8>(length));
    f.insert(f.end(), options.begin(), options.end());
    return f;
}

Bytes lcp(u8 code, u8 id, const Bytes& options = {}) {
    return control(0xC021, code, id, options);
}

// A multilink fragment with the long header: flags and sequence number,
// then the bytes (protocol and information of the frame or part of it).
Bytes fragment(u8 flags, u32 sequence, const Bytes& bytes) {
    Bytes f = {0xFF,
               0x03,
               0x00,
               0x3D,
               flags,
               static_cast<u8>(sequence >> 16),
               static_cast<u8>(sequence >> 8),
               static_cast<u8>(sequence)};
    f.insert(f.end(), bytes.begin(), bytes.end());
    return f;
}

const Bytes kMru = {1, 4, 0x05, 0xDC};
const Bytes kAccm0 = {2, 6, 0, 0, 0, 0};
const Bytes kClientMagic = {5, 6, 0x12, 0x34, 0x56, 0x78};
const Bytes kPeerMagic = {5, 6, 0xAA, 0xBB, 0xCC, 0xDD};
const Bytes kMrru = {17, 4, 0x05, 0xF4};
const Bytes kEd = {19, 7, 2, 10, 0, 0, 1};
const Bytes kPap = {3, 4, 0xC0, 0x23};
const Bytes kOwnMrru = {17, 4, 0x06, 0x00};
const Bytes kOwnEd = {19, 7, 2, 1, 2, 3, 4};
const Bytes kAlice = {5, 'a', 'l', 'i', 'c', 'e', 6, 's', 'e', 'c', 'r', 'e', 't'};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

ProfileSpec one_dial_slave() {
    ProfileSpec spec;
    spec.dial_multilink = 1;
    spec.links = {{.kind = kDial, .controller = "c0", .call_number = "31"}};
    return spec;
}

class Ppp : public BundleTest {
  protected:
    void SetUp() override {
        BundleTest::SetUp();
        client = dialled_bundle(one_dial_slave(), &ncci);
        bundle = bundle_of(client);
        ASSERT_NE(bundle, nullptr);
        master = bundle->master;
        client_got(client);
    }

    // The client's frame on the master; the put's info value.
    u16 client_sends(const Bytes& frame, u16 handle = 0x100) {
        sent_data.push_back(frame); // kept alive while the driver reads it
        const u16 info =
            static_cast<u16>(put(client, data_b3_req(client, ncci, handle, sent_data.back())));
        settle();
        return info;
    }
    // A frame of the peer on a link.
    void peer_sends(const MP* link, const Bytes& frame) {
        up(data_b3_ind(link->applid, link->address, frame, next_msgno++));
    }
    // The data of every DATA_B3_IND the client got since the last call.
    std::vector<Bytes> client_frames() {
        std::vector<Bytes> out;
        for (const Bytes& m : client_got(client)) {
            if (m[4] == CAPI_DATA_B3 && m[5] == isdnorva::CAPI_IND && m.size() >= 30) {
                const auto* data = reinterpret_cast<const u8*>(
                    static_cast<std::uintptr_t>(isdnorva::capi_get_u64(m.data() + 22)));
                out.emplace_back(data, data + capi_get_u16(m.data() + 16));
            } else if (m[4] == CAPI_DATA_B3 && m[5] == isdnorva::CAPI_CONF) {
                confirmations.push_back(m);
            }
        }
        return out;
    }

    // The master's LCP up, both requests carrying what a multilink peer
    // and a PAP client send (the client with `magic`); the client's PAP
    // credentials on the master.
    void master_negotiates(const Bytes& magic = kClientMagic) {
        ASSERT_EQ(client_sends(lcp(1, 1, cat({kMru, kAccm0, magic}))), 0);
        peer_sends(master, lcp(1, 7, cat({kMru, kPap, kPeerMagic, kMrru, kEd})));
        ASSERT_EQ(client_frames().size(), 1u);
        peer_sends(master, lcp(2, 1, cat({kMru, magic, kOwnMrru, kOwnEd})));
        ASSERT_EQ(client_frames().size(), 1u);
        ASSERT_EQ(client_sends(lcp(2, 7, cat({kMru, kPap, kPeerMagic}))), 0);
        ASSERT_EQ(master->ppp.lcp_flags, isdnorva::LCP_OPEN);
        ASSERT_EQ(bundle->ppp.multilink_state, 1);
        const Bytes pap_request =
            control(0xC023, 1, 1, {5, 'a', 'l', 'i', 'c', 'e', 6, 's', 'e', 'c', 'r', 'e', 't'});
        ASSERT_EQ(client_sends(pap_request), 0);
        peer_sends(master, control(0xC023, 2, 1, {0}));
        client_frames();
        flush();
    }

    // The client's first IPCP packet makes the bundle dial its slave 3 s
    // later; the slave's call comes up to its B3 connection.
    MP* slave_comes_up() {
        MP* link = slave(client, 1);
        EXPECT_EQ(client_sends(control(0x8021, 1, 1, {3, 6, 0, 0, 0, 0})), 0);
        settle(2900);
        EXPECT_EQ(link->state, isdnorva::MP_IDLE);
        settle(200);
        EXPECT_EQ(link->state, isdnorva::MP_DIALLING);
        slave_connects(link);
        return link;
    }
    // The dialling slave's call comes up to its B3 connection.
    void slave_connects(MP* link) {
        flush();
        const u32 plci = link->address;
        up(message(12, link->applid, isdnorva::CAPI_CONNECT_ACTIVE, CAPI_IND, plci));
        flush();
        const u32 slave_ncci = link->address;
        up(message(13, link->applid, isdnorva::CAPI_CONNECT_B3_ACTIVE, CAPI_IND, slave_ncci));
        EXPECT_EQ(link->state, isdnorva::MP_PPP);
    }

    // The slave's LCP and PAP with its peer, up to its joining.
    void slave_joins(MP* link) {
        const std::size_t mark = fake.data.size();
        settle(1000); // its own Configure-Request after 1 s
        auto out = frames(link, mark);
        ASSERT_EQ(out.size(), 1u);
        // The request the peer acknowledged on the master, with the
        // slave's own magic number: the master's + 1.
        EXPECT_EQ(out[0], lcp(1, 0, cat({kMru, {5, 6, 0x12, 0x34, 0x56, 0x79}, kOwnMrru, kOwnEd})));
        peer_sends(link, lcp(2, 0, Bytes(out[0].begin() + 8, out[0].end())));
        const Bytes request = cat({kMru, kPap, {5, 6, 0x55, 0x66, 0x77, 0x88}, kMrru, kEd});
        const std::size_t before_ack = fake.data.size();
        peer_sends(link, lcp(1, 9, request));
        out = frames(link, before_ack);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0], lcp(2, 9, request));
        // LCP is open and the peer wants PAP: the stored credentials.
        EXPECT_EQ(out[1], control(0xC023, 1, 0,
                                  {5, 'a', 'l', 'i', 'c', 'e', 6, 's', 'e', 'c', 'r', 'e', 't'}));
        EXPECT_EQ(link->ring_next, nullptr);
        peer_sends(link, control(0xC023, 2, 0, {0}));
        EXPECT_NE(link->ring_next, nullptr);
        EXPECT_EQ(bundle->ppp.multilink_links, 2);
        EXPECT_EQ(bundle->ppp.multilink_active, 1);
        EXPECT_EQ(bundle->ppp.multilink_state, 2);
        flush();
    }

    u16 client = 0;
    u32 ncci = 0;
    DevMLP* bundle = nullptr;
    MP* master = nullptr;
    u16 next_msgno = 40;
    std::deque<Bytes> sent_data;
    std::vector<Bytes> confirmations;
};

TEST_F(Ppp, TheClientsLcpReachesThePeerEditedForMultilink) {
    const std::size_t mark = fake.data.size();
    // MRU 1500, ACCM 0 and the magic number: the ACCM goes, MRRU 1536 and
    // the endpoint discriminator come; Length + 5.
    ASSERT_EQ(client_sends(lcp(1, 1, cat({kMru, kAccm0, kClientMagic}))), 0);
    auto out = frames(master, mark);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], lcp(1, 1, cat({kMru, kClientMagic, kOwnMrru, kOwnEd})));
    EXPECT_EQ(out[0].size() - 8, 20u - 4u + 5u);
    EXPECT_EQ(master->ppp.accm, 0x000A0000u);
    EXPECT_EQ(master->ppp.magic, 0x12345678u);
    EXPECT_EQ(master->ppp.mru, 1500);
    EXPECT_TRUE(client_frames().empty());

    // PFC is answered here with a Reject and never reaches the line; the
    // client's frame is confirmed.
    ASSERT_EQ(client_sends(lcp(1, 2, cat({kMru, {7, 2}})), 0x155), 0);
    EXPECT_EQ(frames(master, mark).size(), 1u);
    settle(200); // the deferred delivery
    const auto got = client_frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], lcp(4, 2, {7, 2}));
    ASSERT_EQ(confirmations.size(), 1u);
    EXPECT_EQ(capi_get_u16(confirmations[0].data() + 12), 0x155);

    // A packet whose Length runs past its frame is discarded, and so is a
    // request whose options do not parse.
    Bytes bad = lcp(1, 3, kMru);
    bad[7] = 40;
    ASSERT_EQ(client_sends(bad), 0);
    ASSERT_EQ(client_sends(lcp(1, 4, {1, 1, 7, 2}), 0x156), 0);
    EXPECT_EQ(frames(master, mark).size(), 1u);
    settle(200);
    EXPECT_TRUE(client_frames().empty());
    ASSERT_EQ(confirmations.size(), 3u);
    EXPECT_EQ(capi_get_u16(confirmations[2].data() + 12), 0x156);
    EXPECT_TRUE(
        logged("MLP discards a Configure-Request 4 of the client whose options do not parse"));
}

// The peer refuses what the bundle added to the client's request: the
// client never hears of it, the bundle asks again without it under an
// identifier of its own, and the peer's answer to that reaches the client
// as the answer to its own request, without the bundle's options.
TEST_F(Ppp, ThePeersRefusalOfTheBundlesOptionsStaysWithTheBundle) {
    const std::size_t mark = fake.data.size();
    ASSERT_EQ(client_sends(lcp(1, 1, cat({kMru, kAccm0, kClientMagic}))), 0);
    peer_sends(master, lcp(4, 1, cat({kOwnMrru, kOwnEd})));
    EXPECT_TRUE(client_frames().empty());
    auto out = frames(master, mark);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], lcp(1, 2, cat({kMru, kClientMagic})));
    const Bytes mru = {1, 4, 0x05, 0xD4};
    peer_sends(master, lcp(3, 2, mru));
    auto got = client_frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], lcp(3, 1, mru));
}

TEST_F(Ppp, ThePeersLcpReachesTheClientEditedTheOtherWay) {
    ASSERT_EQ(client_sends(lcp(1, 1, cat({kMru, kAccm0, kClientMagic}))), 0);
    const std::size_t mark = fake.data.size();
    // MRRU and endpoint discriminator are taken out; the ACCM the client
    // asked for comes in.
    peer_sends(master, lcp(1, 7, cat({kMru, kPap, kPeerMagic, kMrru, kEd})));
    auto got = client_frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], lcp(1, 7, cat({kMru, kPap, kPeerMagic, {2, 6, 0, 0x0A, 0, 0}})));
    EXPECT_EQ(bundle->ppp.peer_mrru, 1524);
    EXPECT_EQ(bundle->ppp.peer_ed_class, 2);
    EXPECT_EQ(bundle->ppp.peer_ed_length, 4);
    EXPECT_EQ(bundle->ppp.multilink_state, 1);
    // The peer's Configure-Ack of the edited request is the client's own
    // request acknowledged.
    peer_sends(master, lcp(2, 1, cat({kMru, kClientMagic, kOwnMrru, kOwnEd})));
    got = client_frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], lcp(2, 1, cat({kMru, kAccm0, kClientMagic})));
    // The client's Configure-Ack goes out as an acknowledgement of what
    // the peer asked, multilink options included.
    ASSERT_EQ(client_sends(lcp(2, 7, cat({kMru, kPap, kPeerMagic, {2, 6, 0, 0x0A, 0, 0}}))), 0);
    auto out = frames(master, mark);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], lcp(2, 7, cat({kMru, kPap, kPeerMagic, kMrru, kEd})));
    EXPECT_EQ(master->ppp.lcp_flags, isdnorva::LCP_OPEN);
}

struct PeerRequestCase {
    const char* name;
    Bytes options;
    std::optional<Bytes> answer; // what the bundle sends the peer; none: the client gets it
    bool discarded = false;      // neither: options that do not parse
};

const Bytes kLongEd = {19, 23, 1,  1,  2,  3,  4,  5,  6,  7,  8, 9,
                       10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

const std::vector<PeerRequestCase> kPeerRequests = {
    PeerRequestCase{"ShortSequenceNumbersRejected", cat({kMrru, {18, 2}}), lcp(4, 5, {18, 2})},
    PeerRequestCase{"PfcRejected", cat({kMrru, {7, 2}}), lcp(4, 5, {7, 2})},
    PeerRequestCase{"MrruOfOtherLengthRejected", {17, 3, 5}, lcp(4, 5, {17, 3, 5})},
    PeerRequestCase{"EndpointDiscriminatorTooShortNaked", {19, 2}, lcp(3, 5, {19, 2})},
    PeerRequestCase{"EndpointDiscriminatorOfTwentyOneAddressBytesNaked",
                    cat({{19, 24, 1}, Bytes(21, 7)}), lcp(3, 5, cat({{19, 24, 1}, Bytes(21, 7)}))},
    PeerRequestCase{"EndpointDiscriminatorOfTwentyAddressBytesTaken", kLongEd, std::nullopt},
    PeerRequestCase{"LinkDiscriminatorOfOtherLengthNaked", {23, 3, 1}, lcp(3, 5, {23, 3, 1})},
    PeerRequestCase{"WithoutMultilinkOptionsPassedOn", cat({kMru, kPeerMagic}), std::nullopt},
    PeerRequestCase{"AnOptionOfLengthOneDiscardsTheRequest", {1, 1, 5, 6}, std::nullopt, true},
    PeerRequestCase{"AnOptionOfLengthZeroBeforeMultilinkDiscardsTheRequest",
                    cat({{1, 0}, kMrru, {18, 2}}), std::nullopt, true},
    PeerRequestCase{"AnOptionPastThePacketDiscardsTheRequest", cat({kMru, {5, 7, 1, 2, 3, 4}}),
                    std::nullopt, true}};

// Each request on a bundle whose PPP starts afresh: answered by the bundle
// itself (Nak or Reject to the peer), passed on to the client, or, when its
// options do not parse, discarded with a driver-log record.
TEST_F(Ppp, APeersRequestIsAnsweredByTheBundleOrPassedOn) {
    std::size_t discards = 0;
    for (const PeerRequestCase& c : kPeerRequests) {
        SCOPED_TRACE(c.name);
        on_thread([&] {
            isdnorva::SpinLockGuard guard(&bundle->lock);
            isdnorva::ppp_init_all(bundle);
        });
        const std::size_t mark = fake.data.size();
        peer_sends(master, lcp(1, 5, c.options));
        const auto out = frames(master, mark);
        const auto got = client_frames();
        if (c.discarded) {
            EXPECT_TRUE(out.empty());
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(log_count("MLP discards a Configure-Request 5 of the master's peer whose "
                                "options do not parse"),
                      ++discards);
        } else if (c.answer) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0], *c.answer);
            EXPECT_TRUE(got.empty());
        } else {
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(got.size(), 1u);
        }
        flush();
    }
}

TEST_F(Ppp, ASlaveNegotiatesItselfAndJoinsAtAuthentication) {
    ASSERT_NO_FATAL_FAILURE(master_negotiates());
    MP* link = slave_comes_up();
    ASSERT_NE(link, nullptr);
    ASSERT_NO_FATAL_FAILURE(slave_joins(link));
    // What the slave's peer said never reached the client.
    EXPECT_TRUE(client_frames().empty());
}

TEST_F(Ppp, ASlaveAnswersEchoAndCallbackAndRelaysChap) {
    ASSERT_NO_FATAL_FAILURE(master_negotiates());
    MP* link = slave_comes_up();
    ASSERT_NO_FATAL_FAILURE(slave_joins(link));
    std::size_t mark = fake.data.size();
    peer_sends(link, lcp(9, 3, {0x55, 0x66, 0x77, 0x88, 'h', 'i'}));
    auto out = frames(link, mark);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], lcp(10, 3, {0x12, 0x34, 0x56, 0x79, 'h', 'i'}));
    mark = fake.data.size();
    peer_sends(link, control(0xC029, 1, 4, {1, 2}));
    out = frames(link, mark);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], control(0xC029, 2, 4, {1, 2}));
    EXPECT_TRUE(client_frames().empty());
    // A CHAP challenge goes to the client, its response back on the slave.
    const Bytes challenge = control(0xC223, 1, 8, {2, 0xAB, 0xCD, 'p'});
    peer_sends(link, challenge);
    auto got = client_frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], challenge);
    mark = fake.data.size();
    const Bytes response = control(0xC223, 2, 8, {1, 0x99, 'c'});
    ASSERT_EQ(client_sends(response), 0);
    out = frames(link, mark);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], response);
}

TEST_F(Ppp, ClientFramesLeaveAsWholeFragmentsOnTheLeastBusyLink) {
    ASSERT_NO_FATAL_FAILURE(master_negotiates());
    MP* link = slave_comes_up();
    ASSERT_NO_FATAL_FAILURE(slave_joins(link));
    const std::size_t mark = fake.data.size();
    client_frames();
    confirmations.clear();
    std::vector<Bytes> payloads;
    for (u8 i = 0; i < 4; ++i) {
        payloads.push_back(cat({{0x00, 0x21}, pattern(40 + i, i)}));
        ASSERT_EQ(client_sends(cat({{0xFF, 0x03}, payloads.back()}), static_cast<u16>(0x200 + i)),
                  0);
        flush(); // confirmed before the next: equal counts alternate
    }
    const auto on_master = frames(master, mark);
    const auto on_slave = frames(link, mark);
    ASSERT_EQ(on_master.size(), 2u);
    ASSERT_EQ(on_slave.size(), 2u);
    // Fragments 0 and 2 on one link, 1 and 3 on the other, each whole.
    const std::vector<Bytes>& first = on_master[0][7] == 0 ? on_master : on_slave;
    const std::vector<Bytes>& second = on_master[0][7] == 0 ? on_slave : on_master;
    EXPECT_EQ(first[0], fragment(0xC0, 0, payloads[0]));
    EXPECT_EQ(second[0], fragment(0xC0, 1, payloads[1]));
    EXPECT_EQ(first[1], fragment(0xC0, 2, payloads[2]));
    EXPECT_EQ(second[1], fragment(0xC0, 3, payloads[3]));
    // Every frame confirmed to the client under its own handle.
    client_frames();
    std::vector<u16> handles;
    for (const Bytes& c : confirmations) {
        handles.push_back(capi_get_u16(c.data() + 12));
        EXPECT_EQ(capi_get_u32(c.data() + 8), ncci);
    }
    std::sort(handles.begin(), handles.end());
    EXPECT_EQ(handles, (std::vector<u16>{0x200, 0x201, 0x202, 0x203}));

    // Unconfirmed frames on the master: the next goes to the slave.
    const std::size_t busy = fake.data.size();
    master->unconfirmed = 2;
    ASSERT_EQ(client_sends(cat({{0xFF, 0x03}, payloads[0]})), 0);
    EXPECT_EQ(frames(link, busy).size(), 1u);
    master->unconfirmed = 0;
    flush();

    // A frame whose fragment does not fit a link's block is refused.
    ASSERT_EQ(client_sends(cat({{0xFF, 0x03, 0x00, 0x21}, Bytes(1523, 1)})), 0x300C);
    ASSERT_EQ(client_sends(cat({{0xFF, 0x03, 0x00, 0x21}, Bytes(1522, 1)})), 0);
}

TEST_F(Ppp, ASilentPeerGetsTenRequestsThenTheSlavesCallIsCleared) {
    ASSERT_NO_FATAL_FAILURE(master_negotiates());
    MP* link = slave_comes_up();
    const std::size_t mark = fake.data.size();
    const std::size_t messages = fake.received.size();
    settle(1000 + 9 * 3000 + 100);
    const auto out = frames(link, mark);
    ASSERT_EQ(out.size(), 10u);
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i][4], 1);
        EXPECT_EQ(out[i][5], i) << "identifier";
    }
    EXPECT_TRUE(sent(link->applid, isdnorva::CAPI_DISCONNECT_B3, CAPI_REQ, messages).empty());
    settle(3000);
    EXPECT_EQ(sent(link->applid, isdnorva::CAPI_DISCONNECT_B3, CAPI_REQ, messages).size(), 1u);
}

TEST_F(Ppp, APapNakOnASlaveClearsItsCall) {
    ASSERT_NO_FATAL_FAILURE(master_negotiates());
    MP* link = slave_comes_up();
    settle(1000);
    peer_sends(link, lcp(2, 0, {}));
    peer_sends(link, lcp(1, 9, cat({kMru, kPap, {5, 6, 0x55, 0x66, 0x77, 0x88}, kMrru, kEd})));
    const std::size_t messages = fake.received.size();
    peer_sends(link, control(0xC023, 3, 0, {0}));
    EXPECT_EQ(sent(link->applid, isdnorva::CAPI_DISCONNECT_B3, CAPI_REQ, messages).size(), 1u);
    EXPECT_EQ(link->ring_next, nullptr);
}

// A dial-side slave authenticates itself with PAP: only the answer to its
// own Authenticate-Request counts. An Ack or Nak of another identifier and
// a CHAP Success or Failure when no Response went out change nothing and
// never reach the client; the Ack of its request makes it join.
TEST_F(Ppp, ASlaveJoinsOnlyAtTheAnswerToItsOwnRequest) {
    ASSERT_NO_FATAL_FAILURE(master_negotiates());
    MP* link = slave_comes_up();
    settle(1000);
    peer_sends(link, lcp(2, 0, {}));
    const std::size_t mark = fake.data.size();
    peer_sends(link, lcp(1, 9, cat({kMru, kPap, {5, 6, 0x55, 0x66, 0x77, 0x88}, kMrru, kEd})));
    ASSERT_EQ(link->ppp.lcp_flags, isdnorva::LCP_OPEN);
    const auto out = frames(link, mark);
    ASSERT_EQ(out.size(), 2u);
    ASSERT_EQ(out[1][2], 0xC0) << "its Authenticate-Request";
    ASSERT_EQ(out[1][5], 0) << "of identifier 0";
    const std::size_t messages = fake.received.size();
    for (const Bytes& forged : {control(0xC023, 2, 0xFF, {0}), control(0xC023, 3, 1, {0}),
                                control(0xC223, 3, 0), control(0xC223, 4, 0)}) {
        peer_sends(link, forged);
        EXPECT_EQ(link->ring_next, nullptr);
    }
    EXPECT_TRUE(sent(link->applid, isdnorva::CAPI_DISCONNECT_B3, CAPI_REQ, messages).empty());
    EXPECT_TRUE(client_frames().empty());
    peer_sends(link, control(0xC023, 2, 0, {0}));
    EXPECT_NE(link->ring_next, nullptr);
    EXPECT_EQ(bundle->ppp.multilink_links, 2);
}

// A slave of a bundle that authenticates with CHAP sends no PAP request: a
// peer that asks for PAP on it is told CHAP in a Configure-Nak, a PAP
// Authenticate-Ack answers nothing of it, nor does a Success of another
// identifier; the Success of the client's Response on the slave makes it
// join.
TEST_F(Ppp, ASlaveThatAuthenticatesWithChapTakesNoPapAck) {
    const Bytes chap = {3, 5, 0xC2, 0x23, 5};
    const Bytes challenge = {4, 1, 2, 3, 4};
    const Bytes response = {1, 0x5A};
    ASSERT_EQ(client_sends(lcp(1, 1, cat({kMru, kAccm0, kClientMagic}))), 0);
    peer_sends(master, lcp(1, 7, cat({kMru, chap, kPeerMagic, kMrru, kEd})));
    peer_sends(master, lcp(2, 1, cat({kMru, kClientMagic, kOwnMrru, kOwnEd})));
    ASSERT_EQ(client_sends(lcp(2, 7, cat({kMru, chap, kPeerMagic}))), 0);
    ASSERT_EQ(master->ppp.lcp_flags, isdnorva::LCP_OPEN);
    peer_sends(master, control(0xC223, 1, 1, challenge));
    ASSERT_EQ(client_sends(control(0xC223, 2, 1, response)), 0);
    peer_sends(master, control(0xC223, 3, 1));
    client_frames();
    flush();
    MP* link = slave_comes_up();
    settle(1000);
    peer_sends(link, lcp(2, 0, {}));
    std::size_t mark = fake.data.size();
    peer_sends(link, lcp(1, 8, cat({kMru, kPap, {5, 6, 0x55, 0x66, 0x77, 0x88}, kMrru, kEd})));
    auto out = frames(link, mark);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], lcp(3, 8, {3, 5, 0xC2, 0x23, 0x80}));
    peer_sends(link, lcp(1, 9, cat({kMru, chap, {5, 6, 0x55, 0x66, 0x77, 0x88}, kMrru, kEd})));
    ASSERT_EQ(link->ppp.lcp_flags, isdnorva::LCP_OPEN);
    peer_sends(link, control(0xC023, 2, 0xFF, {0}));
    EXPECT_EQ(link->ring_next, nullptr);
    peer_sends(link, control(0xC223, 1, 3, challenge));
    ASSERT_EQ(client_frames().size(), 1u) << "the slave's Challenge";
    ASSERT_EQ(client_sends(control(0xC223, 2, 3, response)), 0);
    peer_sends(link, control(0xC223, 3, 4)); // of another identifier
    EXPECT_EQ(link->ring_next, nullptr);
    peer_sends(link, control(0xC223, 3, 3));
    EXPECT_NE(link->ring_next, nullptr);
    EXPECT_EQ(bundle->ppp.multilink_links, 2);
}

// A slave's magic number is the master's + 1, but never 0: after
// 0xFFFFFFFF comes 1.
TEST_F(Ppp, ASlaveAfterTheLastMagicNumberAsksWithOne) {
    ASSERT_NO_FATAL_FAILURE(master_negotiates({5, 6, 0xFF, 0xFF, 0xFF, 0xFF}));
    MP* link = slave_comes_up();
    const std::size_t mark = fake.data.size();
    settle(1000);
    const auto out = frames(link, mark);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], lcp(1, 0, cat({kMru, {5, 6, 0, 0, 0, 1}, kOwnMrru, kOwnEd})));
    EXPECT_EQ(link->ppp.magic, 1u);
}

// A slave added by hand before the client's first network packet has no
// state of the master's to take a magic number from: it asks with one of
// its own, never with 0.
TEST_F(Ppp, ASlaveAddedEarlyAsksWithAMagicNumberOfItsOwn) {
    ASSERT_NO_FATAL_FAILURE(master_negotiates());
    MP* link = slave(client, 1);
    on_thread([&] { EXPECT_TRUE(isdnorva::MLP_Connect(link)); });
    ASSERT_EQ(link->state, isdnorva::MP_DIALLING);
    slave_connects(link);
    const std::size_t mark = fake.data.size();
    settle(1000);
    const auto out = frames(link, mark);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), 8u + 4u + 6u + 4u + 7u);
    EXPECT_EQ(Bytes(out[0].begin() + 12, out[0].begin() + 14), (Bytes{5, 6}));
    const u32 magic =
        static_cast<u32>(out[0][14]) << 24 | out[0][15] << 16 | out[0][16] << 8 | out[0][17];
    EXPECT_NE(magic, 0u);
    EXPECT_EQ(magic, link->ppp.magic);
}

// A Configure-Request whose options do not parse (an option of length 0
// or 1, or one past the packet) is discarded on a slave, with a record in
// the driver log, whatever the options behind it; a whole one is judged.
TEST_F(Ppp, ASlaveDiscardsARequestWhoseOptionsDoNotParse) {
    ASSERT_NO_FATAL_FAILURE(master_negotiates());
    MP* link = slave_comes_up();
    settle(1000);
    struct Case {
        const char* name;
        Bytes options;
        std::optional<Bytes> answer; // none: discarded
    };
    const Case cases[] = {
        {"length 1 before PFC", {1, 1, 7, 2}, std::nullopt},
        {"length 1 whose next bytes parse", {7, 1, 2}, std::nullopt},
        {"length 0 before PFC and ACFC", {3, 0, 7, 2, 8, 2}, std::nullopt},
        {"past the packet", cat({{7, 2}, {5, 7, 1, 2, 3, 4}}), std::nullopt},
        {"PFC alone", {7, 2}, lcp(4, 9, {7, 2})},
    };
    std::size_t discards = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t mark = fake.data.size();
        peer_sends(link, lcp(1, 9, c.options));
        const auto out = frames(link, mark);
        if (c.answer) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0], *c.answer);
        } else {
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(log_count("MLP discards a Configure-Request 9 of a slave's peer whose "
                                "options do not parse"),
                      ++discards);
        }
        EXPECT_FALSE(link->ppp.lcp_flags & isdnorva::LCP_PEER_ACKED);
        flush();
    }
}

TEST_F(Ppp, ADroppedSlaveWithFramesInFlightTerminatesAfterTheirConfirmation) {
    ASSERT_NO_FATAL_FAILURE(master_negotiates());
    MP* link = slave_comes_up();
    ASSERT_NO_FATAL_FAILURE(slave_joins(link));
    // Two frames: one on each link, unconfirmed.
    ASSERT_EQ(client_sends({0xFF, 3, 0, 0x21, 1, 1}), 0);
    ASSERT_EQ(client_sends({0xFF, 3, 0, 0x21, 2, 2}), 0);
    ASSERT_EQ(link->unconfirmed, 1);
    const std::size_t mark = fake.data.size();
    on_thread([&] {
        isdnorva::SpinLockGuard guard(&bundle->lock);
        isdnorva::MLP_DropLink(link);
    });
    EXPECT_EQ(link->ring_next, nullptr);
    EXPECT_EQ(link->drop_after_conf, 1);
    EXPECT_TRUE(frames(link, mark).empty());
    flush(); // the confirmations
    const auto out = frames(link, mark);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Bytes(out[0].begin(), out[0].begin() + 5), (Bytes{0xFF, 3, 0xC0, 0x21, 5}));
    EXPECT_EQ(bundle->drop_settle, 1u);
    // Client frames go on the master alone now.
    const std::size_t after = fake.data.size();
    ASSERT_EQ(client_sends({0xFF, 3, 0, 0x21, 3, 3}), 0);
    EXPECT_EQ(frames(master, after).size(), 1u);
    EXPECT_TRUE(frames(link, after + 1).empty());

    // The peer acknowledges; the drop settles within a minute on this
    // bundle too, which has no automatic bandwidth: then a fragment ahead
    // of the expected one waits for it again, and both reach the client in
    // order.
    peer_sends(link, lcp(6, out[0][5]));
    EXPECT_EQ(bundle->ppp.multilink_links, 1);
    settle(58000);
    flush();
    EXPECT_EQ(link->state, isdnorva::MP_IDLE);
    EXPECT_NE(bundle->drop_settle, 0u);
    settle(2000);
    EXPECT_EQ(bundle->drop_settle, 0u);
    client_frames();
    const u32 expected = bundle->ppp.expected;
    peer_sends(master, fragment(0xC0, expected + 1, {0x00, 0x21, 8}));
    EXPECT_TRUE(client_frames().empty());
    peer_sends(master, fragment(0xC0, expected, {0x00, 0x21, 7}));
    EXPECT_EQ(client_frames(),
              (std::vector<Bytes>{{0xFF, 3, 0x00, 0x21, 7}, {0xFF, 3, 0x00, 0x21, 8}}));
}

TEST_F(Ppp, ASlaveWhoseFirstFragmentRestartsTheNumberingIsDropped) {
    ASSERT_NO_FATAL_FAILURE(master_negotiates());
    MP* link = slave_comes_up();
    ASSERT_NO_FATAL_FAILURE(slave_joins(link));
    peer_sends(master, fragment(0xC0, 0, {0x00, 0x21, 7}));
    peer_sends(master, fragment(0xC0, 1, {0x00, 0x21, 8}));
    EXPECT_EQ(client_frames().size(), 2u);
    const std::size_t mark = fake.data.size();
    peer_sends(link, fragment(0xC0, 0, {0x00, 0x21, 9}));
    EXPECT_EQ(link->ring_next, nullptr);
    const auto out = frames(link, mark);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Bytes(out[0].begin(), out[0].begin() + 5), (Bytes{0xFF, 3, 0xC0, 0x21, 5}));
}

TEST_F(Ppp, ASlaveThatJoinedBeforeAnyDataMayStartAtZero) {
    ASSERT_NO_FATAL_FAILURE(master_negotiates());
    MP* link = slave_comes_up();
    ASSERT_NO_FATAL_FAILURE(slave_joins(link));
    peer_sends(link, fragment(0xC0, 0, {0x00, 0x21, 7}));
    peer_sends(master, fragment(0xC0, 1, {0x00, 0x21, 8}));
    EXPECT_NE(link->ring_next, nullptr);
    const auto got = client_frames();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Bytes{0xFF, 3, 0x00, 0x21, 7}));
    EXPECT_EQ(got[1], (Bytes{0xFF, 3, 0x00, 0x21, 8}));
}

// Multilink agreed but no link has opened LCP: the client's data is
// refused, not reported as sent. A frame longer than the client's blocks
// is answered on the line and never reaches the client.
TEST_F(Ppp, RefusedFramesAreReportedAndUndeliverableOnesAnswered) {
    peer_sends(master, lcp(1, 7, cat({kMru, kMrru, kEd})));
    client_frames();
    ASSERT_EQ(bundle->ppp.multilink_state, 1);
    EXPECT_EQ(client_sends({0xFF, 3, 0, 0x21, 1, 2, 3}), 0x1107);
    bundle->client->block_length = 8;
    const std::size_t mark = fake.received.size();
    peer_sends(master, {0xFF, 3, 0, 0x21, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_TRUE(client_frames().empty());
    EXPECT_EQ(sent(master->applid, CAPI_DATA_B3, isdnorva::CAPI_RESP, mark).size(), 1u);
    bundle->client->block_length = 2048;
}

// ---------------------------------------------------------------- tshark

// A tap of PPP frames (pcap link type 9, which mergecap writes for them
// too), each frame at its own time in milliseconds.
struct Tap {
    std::vector<std::pair<u32, Bytes>> frames;
    void write(const std::filesystem::path& path) const {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        auto u32le = [&](u32 v) {
            const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8),
                               static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
            out.write(b, 4);
        };
        u32le(0xA1B2C3D4);
        u32le(2 | 4 << 16);
        u32le(0);
        u32le(0);
        u32le(0x40000);
        u32le(9);
        for (const auto& [ms, frame] : frames) {
            u32le(ms / 1000);
            u32le(ms % 1000 * 1000);
            u32le(static_cast<u32>(frame.size()));
            u32le(static_cast<u32>(frame.size()));
            out.write(reinterpret_cast<const char*>(frame.data()),
                      static_cast<std::streamsize>(frame.size()));
        }
    }
};

// An IP datagram (20-byte header, no options, protocol 253 for
// experiments) of `id` with `size` bytes of payload.
Bytes datagram(u16 id, std::size_t size) {
    Bytes ip = {0x45,
                0,
                0,
                0,
                static_cast<u8>(id >> 8),
                static_cast<u8>(id),
                0,
                0,
                64,
                253,
                0,
                0,
                10,
                0,
                0,
                1,
                10,
                0,
                0,
                2};
    const u16 total = static_cast<u16>(20 + size);
    ip[2] = static_cast<u8>(total >> 8);
    ip[3] = static_cast<u8>(total);
    u32 sum = 0;
    for (std::size_t i = 0; i < 20; i += 2) {
        sum += static_cast<u32>(ip[i] << 8 | ip[i + 1]);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    const u16 check = static_cast<u16>(~sum);
    ip[10] = static_cast<u8>(check >> 8);
    ip[11] = static_cast<u8>(check);
    const Bytes payload = pattern(size, static_cast<u8>(id));
    ip.insert(ip.end(), payload.begin(), payload.end());
    return ip;
}

// tshark reads the LCP packets on both sides of the master and puts the
// peer's fragments of both links (their taps joined by mergecap) back
// together; the client got every datagram once and in order, as tshark
// rebuilt them.
TEST_F(Ppp, TsharkSeesTheEditsAndReassemblesWhatTheClientGets) {
    if (!models::testing::have_tshark()) {
        ADD_FAILURE() << "tshark is not installed; scripts/setup installs it";
        return;
    }
    Tap line;   // the master's frames to the peer
    Tap client; // the frames the client got
    std::size_t mark = fake.data.size();
    ASSERT_EQ(client_sends(lcp(1, 1, cat({kMru, kAccm0, kClientMagic}))), 0);
    for (const Bytes& f : frames(master, mark)) {
        line.frames.push_back({0, f});
    }
    peer_sends(master, lcp(1, 7, cat({kMru, kPap, kPeerMagic, kMrru, kEd})));
    for (const Bytes& f : client_frames()) {
        client.frames.push_back({0, f});
    }
    ASSERT_EQ(line.frames.size(), 1u);
    ASSERT_EQ(client.frames.size(), 1u);
    // The rest of the negotiation, and the slave joins.
    peer_sends(master, lcp(2, 1, cat({kMru, kClientMagic, kOwnMrru, kOwnEd})));
    ASSERT_EQ(client_sends(lcp(2, 7, cat({kMru, kPap, kPeerMagic}))), 0);
    ASSERT_EQ(client_sends(control(0xC023, 1, 1, kAlice)), 0);
    peer_sends(master, control(0xC023, 2, 1, {0}));
    client_frames();
    flush();
    MP* link = slave_comes_up();
    ASSERT_NO_FATAL_FAILURE(slave_joins(link));
    client_frames();

    // The peer splits 12 datagrams three ways over both links, each link's
    // fragments a little late against the other's.
    Tap peer_master;
    Tap peer_slave;
    std::vector<std::pair<const MP*, Bytes>> sends;
    u32 sequence = 0;
    std::vector<Bytes> datagrams;
    for (u16 id = 1; id <= 12; ++id) {
        datagrams.push_back(datagram(id, 30 + 7 * id));
        const Bytes info = cat({{0x00, 0x21}, datagrams.back()});
        const std::size_t third = info.size() / 3;
        const Bytes parts[3] = {Bytes(info.begin(), info.begin() + third),
                                Bytes(info.begin() + third, info.begin() + 2 * third),
                                Bytes(info.begin() + 2 * third, info.end())};
        const u8 flags[3] = {0x80, 0x00, 0x40};
        for (int i = 0; i < 3; ++i) {
            sends.push_back(
                {sequence % 2 == 0 ? master : link, fragment(flags[i], sequence, parts[i])});
            ++sequence;
        }
    }
    // Pairs swapped: the slave's fragment of each pair arrives first.
    for (std::size_t i = 0; i + 1 < sends.size(); i += 2) {
        std::swap(sends[i], sends[i + 1]);
    }
    u32 ms = 1;
    for (const auto& [on, frame] : sends) {
        peer_sends(on, frame);
        (on == master ? peer_master : peer_slave).frames.push_back({ms++, frame});
    }
    const auto got = client_frames();
    ASSERT_EQ(got.size(), datagrams.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], cat({{0xFF, 0x03, 0x00, 0x21}, datagrams[i]})) << i;
    }

    // A directory per process: the suite's exploration shards run side by side.
    models::testing::Scratch scratch("mlp-ppp-tshark-" + std::to_string(::getpid()));
    line.write(scratch.dir / "line.pcap");
    client.write(scratch.dir / "client.pcap");
    peer_master.write(scratch.dir / "peer-master.pcap");
    peer_slave.write(scratch.dir / "peer-slave.pcap");
    const auto merged = scratch.dir / "peer.pcap";
    ASSERT_TRUE(models::testing::capture("mergecap -F pcap -w '" + merged.string() + "' '" +
                                         (scratch.dir / "peer-master.pcap").string() + "' '" +
                                         (scratch.dir / "peer-slave.pcap").string() + "'"));
    const auto decoded = models::testing::decode_taps(
        {scratch.dir / "line.pcap", scratch.dir / "client.pcap", merged}, scratch.dir / "all.pcap",
        "-o mp.max_fragments:8 -T fields -E occurrence=a -E aggregator=, -e frame.number "
        "-e lcp.opt.type -e lcp.opt.mrru -e lcp.opt.ep_disc_class -e ip.id -e _ws.malformed");
    ASSERT_TRUE(decoded);
    ASSERT_EQ((*decoded)[0].rows.size(), 1u);
    ASSERT_GE((*decoded)[0].rows[0].size(), 4u);
    // To the peer: MRU, magic number, MRRU 1536, endpoint discriminator of
    // class 2; no ACCM.
    EXPECT_EQ((*decoded)[0].rows[0][1], "1,5,17,19");
    EXPECT_EQ((*decoded)[0].rows[0][2], "1536");
    EXPECT_EQ((*decoded)[0].rows[0][3], "2");
    // To the client: no MRRU, no endpoint discriminator, the ACCM it asked.
    ASSERT_EQ((*decoded)[1].rows.size(), 1u);
    EXPECT_EQ((*decoded)[1].rows[0][1], "1,3,5,2");
    EXPECT_EQ((*decoded)[1].rows[0][2], "");
    // tshark's reassembly of the merged taps: each datagram once, the
    // same as the client's, in order.
    std::vector<std::string> ids;
    for (const auto& row : (*decoded)[2].rows) {
        ASSERT_GE(row.size(), 6u);
        EXPECT_EQ(row[5], "") << "malformed frame " << row[0];
        if (!row[4].empty()) {
            ids.push_back(row[4]);
        }
    }
    std::vector<std::string> expected;
    for (u16 id = 1; id <= 12; ++id) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%04x", id);
        expected.push_back(text);
    }
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, expected) << (*decoded)[2].text;
}

// ---------------------------------------------------------------- answer side

struct SlavePeer {
    const char* name;
    Bytes credentials; // of the peer's Authenticate-Request on the slave
    Bytes ed;          // the endpoint discriminator of its request (empty: none)
    bool joins;
    Bytes instead = {}; // a frame the peer sends instead of its Authenticate-Request
    Bytes challenge = {}; // a CHAP Challenge of the peer that the client answers first
};

// An answer-side bundle whose client accepted the peer's PAP credentials
// on the master; a caller on the slave number joins only with the same
// credentials and the same endpoint discriminator. An answer to a request
// the slave never sent (a PAP Authenticate-Ack, a CHAP Success) is no
// authentication: the caller stays out and nothing answers it. Nor is the
// client's own authentication to the caller: a Success to its Response
// leaves the caller out too.
class AnswerSlave : public BundleTest, public ::testing::WithParamInterface<SlavePeer> {
  protected:
    u16 put_client(const Bytes& m) { return static_cast<u16>(put(client, m)); }
    void answer_master() {
        u32 plci = 0;
        client = answered_bundle(answer_spec(), &plci);
        bundle = bundle_of(client);
        ASSERT_NE(bundle, nullptr);
        master = bundle->master;
        const u16 app = master->applid;
        up(message(12, app, isdnorva::CAPI_CONNECT_ACTIVE, CAPI_IND, plci));
        ASSERT_EQ(put_client(message(12, client, isdnorva::CAPI_CONNECT_ACTIVE, CAPI_RESP, plci)),
                  0);
        ncci = plci | 0x10000;
        up(message(13, app, isdnorva::CAPI_CONNECT_B3, CAPI_IND, ncci));
        ASSERT_EQ(put_client(message(15, client, isdnorva::CAPI_CONNECT_B3, CAPI_RESP, ncci)), 0);
        up(message(13, app, isdnorva::CAPI_CONNECT_B3_ACTIVE, CAPI_IND, ncci));
        ASSERT_EQ(
            put_client(message(12, client, isdnorva::CAPI_CONNECT_B3_ACTIVE, CAPI_RESP, ncci)), 0);
        settle();
        ASSERT_EQ(master->state, isdnorva::MP_PPP);
        client_got(client);
    }
    void client_sends(const Bytes& frame) {
        kept.push_back(frame);
        ASSERT_EQ(put_client(data_b3_req(client, ncci, 0x100, kept.back())), 0);
        settle();
    }
    void peer_sends(const MP* link, const Bytes& frame) {
        up(data_b3_ind(link->applid, link->address, frame, next_msgno++));
    }

    u16 client = 0;
    u32 ncci = 0;
    DevMLP* bundle = nullptr;
    MP* master = nullptr;
    u16 next_msgno = 60;
    std::deque<Bytes> kept;
};

TEST_P(AnswerSlave, JoinsOnlyAsTheMastersPeer) {
    const SlavePeer& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(answer_master());
    peer_sends(master, lcp(1, 7, cat({kMru, kPeerMagic, kMrru, kEd})));
    ASSERT_NO_FATAL_FAILURE(client_sends(lcp(1, 1, cat({kMru, kPap, kClientMagic}))));
    peer_sends(master, lcp(2, 1, cat({kMru, kPap, kClientMagic, kOwnMrru, kOwnEd})));
    ASSERT_NO_FATAL_FAILURE(client_sends(lcp(2, 7, cat({kMru, kPeerMagic}))));
    ASSERT_EQ(master->ppp.lcp_flags, isdnorva::LCP_OPEN);
    peer_sends(master, control(0xC023, 1, 2, kAlice));
    ASSERT_NO_FATAL_FAILURE(client_sends(control(0xC023, 2, 2, {0})));
    client_got(client);
    flush();

    const u32 slave_plci = alpha->controller | 0x200;
    up(connect_ind(0, slave_plci, 2, "12", "7"));
    MP* link = slave(client, 1);
    ASSERT_EQ(link->state, isdnorva::MP_ANSWERED);
    ASSERT_NO_FATAL_FAILURE(connect_slave(link));
    std::size_t mark = fake.data.size();
    settle(1000);
    auto out = frames(link, mark);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0],
              lcp(1, 0, cat({kMru, kPap, {5, 6, 0x12, 0x34, 0x56, 0x79}, kOwnMrru, kOwnEd})));
    peer_sends(link, lcp(2, 0, Bytes(out[0].begin() + 8, out[0].end())));
    const Bytes request = cat({kMru, {5, 6, 0x55, 0x66, 0x77, 0x88}, kMrru, c.ed});
    peer_sends(link, lcp(1, 4, request));
    ASSERT_EQ(link->ppp.lcp_flags, isdnorva::LCP_OPEN);
    EXPECT_EQ(link->ring_next, nullptr);
    if (!c.challenge.empty()) {
        peer_sends(link, c.challenge);
        client_got(client);
        ASSERT_NO_FATAL_FAILURE(client_sends(control(0xC223, 2, c.challenge[5], {1, 0x5A})));
    }
    mark = fake.data.size();
    const std::size_t messages = fake.received.size();
    peer_sends(link, c.instead.empty() ? control(0xC023, 1, 5, c.credentials) : c.instead);
    out = frames(link, mark);
    const auto clears = sent(link->applid, isdnorva::CAPI_DISCONNECT_B3, CAPI_REQ, messages);
    if (!c.instead.empty()) {
        EXPECT_EQ(link->ring_next, nullptr);
        EXPECT_EQ(bundle->ppp.multilink_links, 1);
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(clears.empty());
    } else if (c.joins) {
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], control(0xC023, 2, 5, {0})); // the client's acknowledgement
        EXPECT_NE(link->ring_next, nullptr);
        EXPECT_EQ(bundle->ppp.multilink_links, 2);
        EXPECT_TRUE(clears.empty());
    } else {
        EXPECT_EQ(link->ring_next, nullptr);
        EXPECT_EQ(clears.size(), 1u);
        if (!out.empty()) {
            EXPECT_EQ(out[0], control(0xC023, 3, 5)); // Authenticate-Nak
        }
    }
    // Nothing of the slave's negotiation reached the client, but the answer
    // to its own Response.
    std::size_t indications = 0;
    for (const Bytes& m : client_got(client)) {
        indications += m[4] == CAPI_DATA_B3 && m[5] == CAPI_IND;
    }
    EXPECT_EQ(indications, c.challenge.empty() ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Credentials, AnswerSlave,
    ::testing::Values(
        SlavePeer{"TheSamePeer", kAlice, kEd, true},
        SlavePeer{"AnotherPassword",
                  {5, 'a', 'l', 'i', 'c', 'e', 6, 's', 'e', 'c', 'r', 'e', 'x'},
                  kEd,
                  false},
        SlavePeer{"AnotherName", {3, 'b', 'o', 'b', 6, 's', 'e', 'c', 'r', 'e', 't'}, kEd, false},
        SlavePeer{"ACredentialPastThePacket", {5, 'a', 'l', 'i', 'c', 'e', 60, 's'}, kEd, false},
        SlavePeer{"AnotherEndpoint", kAlice, {19, 7, 2, 10, 0, 0, 2}, false},
        SlavePeer{"NoEndpointWhereTheMastersPeerGaveOne", kAlice, {}, false},
        SlavePeer{
            "AnAuthenticateAckOfIdentifier255", {}, kEd, false, control(0xC023, 2, 0xFF, {0})},
        SlavePeer{"AnAuthenticateAckOfIdentifier0", {}, kEd, false, control(0xC023, 2, 0, {0})},
        SlavePeer{"AChapSuccess", {}, kEd, false, control(0xC223, 3, 5)},
        SlavePeer{"AChapSuccessToTheClientsOwnResponse",
                  {},
                  kEd,
                  false,
                  control(0xC223, 3, 9),
                  control(0xC223, 1, 9, {4, 1, 2, 3, 4})}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- reassembly

// One step of a reassembly case: a fragment arrives (flags, number, its
// byte), or virtual time passes.
struct Arrival {
    u8 flags = 0xC0;
    u32 sequence = 0;
    u8 tag = 0;
    std::int64_t wait_ms = 0; // instead of a fragment
};

struct ReassemblyCase {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<std::vector<u8>> delivered; // the tags of each frame the client gets
    u32 drop_settle = 0;
    u32 expected = 0; // the number expected at the start
    u8 links = 1;     // links taking part in multilink
};

Arrival wait(std::int64_t ms) {
    return {.wait_ms = ms};
}

constexpr u32 kWrap = 0x1000000;

std::vector<Arrival> whole(std::initializer_list<u32> numbers) {
    std::vector<Arrival> out;
    for (u32 n : numbers) {
        out.push_back({.flags = 0xC0, .sequence = n, .tag = static_cast<u8>(n)});
    }
    return out;
}

std::vector<Arrival> join(std::initializer_list<std::vector<Arrival>> parts) {
    std::vector<Arrival> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

std::vector<std::vector<u8>> tags(std::initializer_list<u32> numbers) {
    std::vector<std::vector<u8>> out;
    for (u32 n : numbers) {
        out.push_back({static_cast<u8>(n)});
    }
    return out;
}

const std::vector<ReassemblyCase> kReassembly = {
    ReassemblyCase{"InOrder", whole({0, 1, 2}), tags({0, 1, 2})},
    ReassemblyCase{"OutOfOrderPutBack", whole({1, 0, 3, 2}), tags({0, 1, 2, 3})},
    // 1 lost: 0 at once; after 2, 3, 4 (expected + 3) the timer runs,
    // 500 ms later the gap is skipped.
    ReassemblyCase{"GapSkippedByTheTimeOut",
                   join({whole({0, 2, 3, 4}), {wait(499)}, whole({}), {wait(2)}}),
                   tags({0, 2, 3, 4})},
    ReassemblyCase{"NoTimeOutBelowThree", join({whole({0, 2, 3}), {wait(2000)}}), tags({0})},
    ReassemblyCase{"GapSkippedAtFifteen",
                   whole({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}),
                   tags({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})},
    ReassemblyCase{"OldFragmentsDropped", whole({0, 1, 2, 3, 1, 0}), tags({0, 1, 2, 3})},
    ReassemblyCase{"WhileADropSettlesAGapIsSkippedAtOne", whole({1}), tags({1}), 1},
    ReassemblyCase{"WhileADropSettlesWithTwoLinksAGapIsSkippedAtThree",
                   join({whole({1, 2}), {wait(2000)}, whole({3})}), tags({1, 2, 3}), 1, 0, 2},
    ReassemblyCase{"AFragmentedFrameIsRebuilt",
                   {{0x80, 0, 1}, {0x00, 1, 2}, {0x00, 2, 3}, {0x40, 3, 4}},
                   {{1, 2, 3, 4}}},
    ReassemblyCase{"FragmentsOutOfOrderAreRebuilt",
                   {{0x40, 2, 3}, {0x80, 0, 1}, {0x00, 1, 2}, {0xC0, 3, 9}},
                   {{1, 2, 3}, {9}}},
    ReassemblyCase{"ALastFragmentWhoseFirstWasLostIsDropped",
                   join({{{0x00, 1, 2}, {0x40, 2, 3}}, whole({3, 4}), {wait(600)}}), tags({3, 4})},
    ReassemblyCase{"UnknownFlagsDropped", {{0xE0, 0, 1}, {0xC0, 1, 2}}, {}},
    ReassemblyCase{"ANumberFarAheadIsSkippedTo", whole({100}), tags({100})},
    ReassemblyCase{"TheNumberWraps",
                   {{0xC0, kWrap - 3, 0xFD},
                    {0xC0, kWrap - 2, 0xFE},
                    {0xC0, 0, 0x00},
                    {0xC0, kWrap - 1, 0xFF},
                    {0xC0, 1, 0x01}},
                   {{0xFD}, {0xFE}, {0xFF}, {0x00}, {0x01}},
                   0,
                   kWrap - 3},
    ReassemblyCase{"AGapAcrossTheWrapIsSkippedByTheTimeOut",
                   {{0xC0, kWrap - 3, 0xFD},
                    {0xC0, kWrap - 1, 0xFF},
                    {0xC0, 0, 0x00},
                    {0xC0, 1, 0x01},
                    wait(501)},
                   {{0xFD}, {0xFF}, {0x00}, {0x01}},
                   0,
                   kWrap - 3},
    // 0 when 2^24 - 16 is expected is ahead, not old.
    ReassemblyCase{"ZeroIsNotOldBeforeTheWrap",
                   {{0xC0, kWrap - 17, 0xEF}, {0xC0, 0, 0x00}},
                   {{0xEF}, {0x00}},
                   0,
                   kWrap - 17},
    ReassemblyCase{"FarBehindIsNeverSkippedTo", whole({5000, 3}), {}, 0, 6000}};

// Each case on an empty window: the fragments of the table arrive on the
// master (or time passes), and the client gets the frames the table says.
TEST_F(Ppp, TheReassemblyWindowGivesTheClientWhatEachCaseSays) {
    for (const ReassemblyCase& c : kReassembly) {
        SCOPED_TRACE(c.name);
        on_thread([&] {
            isdnorva::SpinLockGuard guard(&bundle->lock);
            isdnorva::clear_queue(bundle);
            bundle->drop_settle = c.drop_settle;
            bundle->ppp.expected = c.expected;
            isdnorva::SetMPLink(bundle, c.links);
        });
        std::vector<std::vector<u8>> delivered;
        for (const Arrival& a : c.arrivals) {
            if (a.wait_ms != 0) {
                settle(a.wait_ms);
            } else {
                // A frame's first fragment carries the protocol.
                Bytes bytes = (a.flags & 0x80) ? Bytes{0x00, 0x21, a.tag} : Bytes{a.tag};
                peer_sends(master, fragment(a.flags, a.sequence, bytes));
            }
            for (const Bytes& f : client_frames()) {
                // FF 03 00 21, then the tags of the fragments.
                ASSERT_GE(f.size(), 4u);
                EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), (Bytes{0xFF, 3, 0, 0x21}));
                delivered.emplace_back(f.begin() + 4, f.end());
            }
        }
        EXPECT_EQ(delivered, c.delivered);
        flush();
    }
}

} // namespace
} // namespace orva::pc::link_test
