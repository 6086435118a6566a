// RFC 1990 multilink for the PPP engine.
//
// A Router stands behind any number of links (one engine each, on calls to
// one or several numbers). A link that agreed multilink and finished
// authentication joins the bundle of its authenticated name and endpoint
// discriminator, or begins one: the first link of a bundle runs its IPCP
// and holds its datagrams, and every later link only carries fragments.
//
// A bundle's frames of the network phase go out as fragments (flags B and
// E, 24-bit or 12-bit sequence numbers as the other end asked) after a
// sending policy: whole frames or frames split over several links in
// turn, a delay per link, lost and duplicated fragments, a first number of
// choice, and a misbehaving restart of the numbering at 0 on a link that
// just joined. Received fragments are put back in order and frames
// rebuilt; a number that every link has passed without it arriving is
// lost (RFC 1990 section 4.1), and the frame it belonged to is dropped.
#pragma once

#include "orva/ppp/engine.h"

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace orva::ppp {

struct SendingPolicy {
    // Fragments per frame (1: whole frames); each goes on the next link.
    int split = 1;
    // The first sequence number of a bundle.
    std::uint32_t start_sequence = 0;
    // The delay of each link, by its place in the bundle (0: the first).
    std::vector<std::int64_t> delay;
    // Chances that a fragment is lost or sent twice.
    double lose = 0.0;
    double duplicate = 0.0;
    // A link that joins restarts the numbering at 0 and carries the next
    // fragment.
    bool restart_on_join = false;
    std::uint32_t seed = 1;
};

struct BundleCounters {
    std::uint64_t fragments_in = 0;
    std::uint64_t frames_in = 0;      // rebuilt and delivered
    std::uint64_t fragments_lost = 0; // numbers found missing
    std::uint64_t frames_dropped = 0; // incomplete, or a fragment without its start
    std::uint64_t stale = 0;          // behind the expected number, or twice
    std::uint64_t fragments_out = 0;
    std::uint64_t frames_out = 0;
    std::uint64_t lost_on_purpose = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t too_long = 0; // rebuilt beyond this end's MRRU
};

class Router {
  public:
    explicit Router(SendingPolicy policy = {});
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    SendingPolicy& policy() { return policy_; }

    struct Bundle {
        std::string name;
        std::optional<Octets> endpoint;
        std::vector<Engine*> links;     // links[0] runs the network phase
        std::vector<std::int64_t> last; // per link: the unwrapped number last received, or -1
        BundleCounters counters;
        // Sending.
        std::uint32_t next_sequence = 0;
        std::size_t cursor = 0;
        std::optional<std::size_t> forced; // the link of the next fragment
        // Receiving.
        std::int64_t expected = -1;
        bool delivered = false;
        std::int64_t first_at = 0; // of the first fragment, on the first link's clock
        struct Fragment {
            bool begin = false;
            bool end = false;
            Octets data;
        };
        std::map<std::int64_t, Fragment> waiting;
        // Which link carried each fragment number sent, and how many
        // fragments each link brought in (for a test).
        std::vector<std::pair<std::uint32_t, std::size_t>> carried;
        std::vector<std::uint64_t> received;
    };

    // For the engines.
    // Joins a link to its bundle; true when it begins the bundle.
    bool join(Engine& link);
    void leave(Engine& link);
    void fragment(Engine& link, std::span<const std::uint8_t> payload);
    // Sends a frame of the network phase (protocol and information) from
    // the bundle's first link; false when the link is in no bundle.
    bool send(Engine& owner, std::span<const std::uint8_t> frame);
    // The bundle whose network phase a link's frames belong to.
    Engine* owner_of(const Engine& link) const;
    void advance(Engine& link, std::int64_t now);

    // For a test.
    const std::vector<std::unique_ptr<Bundle>>& bundles() const { return bundles_; }
    const Bundle* bundle_of(const Engine& link) const;

  private:
    struct Delayed {
        std::int64_t due;
        Octets frame;
    };
    Bundle* find(const Engine& link, std::size_t* place = nullptr) const;
    void put(Bundle& b, std::size_t place, Octets frame);
    void rebuild(Bundle& b);

    SendingPolicy policy_;
    std::mt19937 random_;
    std::vector<std::unique_ptr<Bundle>> bundles_;
    std::map<const Engine*, std::vector<Delayed>> delayed_;
};

} // namespace orva::ppp
