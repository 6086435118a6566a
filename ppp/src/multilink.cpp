/*
 * Groups links that share a peer name and endpoint into bundles, cuts outgoing frames into
 * numbered fragments spread over the links, and rebuilds incoming frames from such fragments. The
 * first link of a bundle owns it: frames to send are accepted only for that link, rebuilt frames
 * are handed to it, and the bundle ends when it leaves. Outgoing data runs from send through put
 * to a link, at once or through a delay queue that advance drains. Incoming data runs from
 * fragment, which restores full sequence numbers, into a waiting map that rebuild empties in
 * order. Links are held as plain pointers, so a link must leave before it is destroyed.
 */
#include "orva/ppp/multilink.h"

#include <algorithm>
#include <limits>

namespace orva::ppp {

namespace {

constexpr std::uint8_t kBegin = 0x80;
constexpr std::uint8_t kEnd = 0x40;
// Sequence numbers take 24 bits in the four-octet header and 12 bits in the two-octet one, where
// they share the first octet with the flags.
constexpr std::int64_t kLongWrap = std::int64_t{1} << 24;
constexpr std::int64_t kShortWrap = std::int64_t{1} << 12;
// Before anything was delivered, a number this little behind the first one
// seen is the bundle's true start, reordered over the links; delivery waits
// for a fragment of every link, for this many fragments or this long.
constexpr std::int64_t kStartSlack = 64;
constexpr std::size_t kStartHold = 16;
constexpr std::int64_t kStartWait = kSecond / 2;

// A rebuilt frame that is itself a multilink fragment (with or without
// address and control, with a one- or two-octet protocol).
bool nested(std::span<const std::uint8_t> frame) {
    if (frame.size() >= 2 && frame[0] == 0xFF && frame[1] == 0x03) {
        frame = frame.subspan(2);
    }
    return (!frame.empty() && frame[0] == 0x3D) ||
           (frame.size() >= 2 && frame[0] == 0x00 && frame[1] == 0x3D);
}

// Both parts must match: a link with the same peer name but another endpoint opens a bundle of its
// own.
bool same_key(const Router::Bundle& b, const Engine& link) {
    return b.name == link.peer_name() && b.endpoint == link.peer_endpoint();
}

} // namespace

// The generator is seeded from the stored policy, so policy_ has to be declared before random_ in
// the class. The same seed and traffic repeat the same losses and duplicates.
Router::Router(SendingPolicy policy) : policy_(std::move(policy)), random_(policy_.seed) {}

// Searches the bundles for the link by address. The place is written only on success; it indexes
// links, last and received, which must stay parallel.
Router::Bundle* Router::find(const Engine& link, std::size_t* place) const {
    for (const auto& b : bundles_) {
        const auto at = std::find(b->links.begin(), b->links.end(), &link);
        if (at != b->links.end()) {
            if (place != nullptr) {
                *place = static_cast<std::size_t>(at - b->links.begin());
            }
            return b.get();
        }
    }
    return nullptr;
}

const Router::Bundle* Router::bundle_of(const Engine& link) const {
    return find(link);
}

Engine* Router::owner_of(const Engine& link) const {
    const Bundle* b = find(link);
    return b != nullptr ? b->links.front() : nullptr;
}

// Returns true only when the link opens a new bundle and so becomes its owner; joining an existing
// bundle, or being in one already, gives false.
bool Router::join(Engine& link) {
    if (find(link) != nullptr) {
        return false;
    }
    for (auto& b : bundles_) {
        if (same_key(*b, link)) {
            b->links.push_back(&link);
            // Until the new link has carried a fragment, -1 keeps the lowest latest number
            // negative, so rebuild declares nothing lost.
            b->last.push_back(-1);
            b->received.push_back(0);
            if (policy_.restart_on_join) {
                // Numbering starts again at 0, and the next fragment is forced onto the link that
                // just joined.
                b->next_sequence = 0;
                b->forced = b->links.size() - 1;
            }
            return false;
        }
    }
    auto b = std::make_unique<Bundle>();
    b->name = link.peer_name();
    b->endpoint = link.peer_endpoint();
    b->links.push_back(&link);
    b->last.push_back(-1);
    b->received.push_back(0);
    b->next_sequence = policy_.start_sequence & (kLongWrap - 1);
    bundles_.push_back(std::move(b));
    return true;
}

// Removes a link together with its delayed frames. If it is the first link the whole bundle goes,
// with fragments still waiting; the other links are then in no bundle.
void Router::leave(Engine& link) {
    delayed_.erase(&link);
    std::size_t place = 0;
    Bundle* b = find(link, &place);
    if (b == nullptr) {
        return;
    }
    if (place == 0) {
        // The bundle's network phase ends with its first link.
        for (Engine* other : b->links) {
            delayed_.erase(other);
        }
        std::erase_if(bundles_, [b](const auto& p) { return p.get() == b; });
        return;
    }
    b->links.erase(b->links.begin() + static_cast<std::ptrdiff_t>(place));
    b->last.erase(b->last.begin() + static_cast<std::ptrdiff_t>(place));
    b->received.erase(b->received.begin() + static_cast<std::ptrdiff_t>(place));
    // Both the forced place and the cursor refer to positions that the erase may have shifted.
    b->forced.reset();
    b->cursor = 0;
    rebuild(*b); // the link no longer holds the lowest number back
}

// Delays are set by place in the bundle, not by link. The counter includes duplicates and frames
// still queued, but not fragments that send loses on purpose.
void Router::put(Bundle& b, std::size_t place, Octets frame) {
    Engine& link = *b.links[place];
    const std::int64_t delay = place < policy_.delay.size() ? policy_.delay[place] : 0;
    ++b.counters.fragments_out;
    if (delay <= 0) {
        link.send_frame(frame);
        return;
    }
    delayed_[&link].push_back({link.now() + delay, std::move(frame)});
}

// Needs calling regularly for each link: it sends delayed frames that are due and, for the owner,
// lets the wait at the start of a bundle run out even if no further fragment comes.
void Router::advance(Engine& link, std::int64_t now) {
    std::size_t place = 0;
    if (Bundle* b = find(link, &place);
        b != nullptr && place == 0 && !b->delivered && !b->waiting.empty()) {
        rebuild(*b); // the start may have waited long enough
    }
    // Looked up only after rebuild, since a delivered frame can end the bundle and erase this
    // queue.
    const auto it = delayed_.find(&link);
    if (it == delayed_.end()) {
        return;
    }
    std::vector<Delayed>& queue = it->second;
    std::size_t n = 0;
    // Stops at the first frame not yet due, so queued frames leave in the order they were put in.
    while (n < queue.size() && queue[n].due <= now) {
        ++n;
    }
    if (n == 0) {
        return;
    }
    // Due frames are moved out first, so the loop below does not depend on the queue while
    // send_frame runs.
    std::vector<Delayed> due(
        std::make_move_iterator(queue.begin()),
        std::make_move_iterator(queue.begin() + static_cast<std::ptrdiff_t>(n)));
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
    for (const Delayed& d : due) {
        link.send_frame(d.frame);
    }
}

// Returns false if the link does not own a bundle, leaving the frame unsent. True means the frame
// was taken, even if it was empty or its fragments were lost on purpose.
bool Router::send(Engine& owner, std::span<const std::uint8_t> frame) {
    std::size_t place = 0;
    Bundle* b = find(owner, &place);
    if (b == nullptr || place != 0) {
        return false;
    }
    if (frame.size() >= 2 && frame[0] == 0xFF && frame[1] == 0x03) {
        frame = frame.subspan(2);
    }
    if (frame.empty()) {
        return true;
    }
    const bool short_numbers = owner.send_short_sequence();
    const std::size_t header = short_numbers ? 2 : 4;
    // Each fragment fits the smallest MRU of the links.
    std::size_t room = std::numeric_limits<std::size_t>::max();
    for (const Engine* link : b->links) {
        // Takes off the multilink header and the two-octet protocol. The fallback of 1 keeps the
        // unsigned subtraction from wrapping and the division below from dividing by zero.
        room = std::min<std::size_t>(
            room, link->peer_mru() > header + 4 ? link->peer_mru() - header - 2 : 1);
    }
    std::size_t pieces = static_cast<std::size_t>(std::max(1, policy_.split));
    // The policy's split is a minimum. With a room of 1494, from an MRU of 1500 and long numbers,
    // a 3000-octet frame needs 3 pieces of 1000 octets.
    pieces = std::max(pieces, (frame.size() + room - 1) / room);
    pieces = std::min(pieces, frame.size());
    const std::size_t each = (frame.size() + pieces - 1) / pieces;
    const std::int64_t wrap = short_numbers ? kShortWrap : kLongWrap;
    ++b->counters.frames_out;
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    for (std::size_t at = 0; at < frame.size(); at += each) {
        const std::size_t size = std::min(each, frame.size() - at);
        std::size_t to = 0;
        // A forced place serves for one fragment and leaves the cursor alone; otherwise links take
        // turns by fragment, continuing from one frame to the next.
        if (b->forced && *b->forced < b->links.size()) {
            to = *b->forced;
        } else {
            to = b->cursor++ % b->links.size();
        }
        b->forced.reset();
        const std::uint32_t sequence = b->next_sequence;
        // Also brings a large start number into the short range: 5000 goes out as its low 12 bits,
        // 904, and the next number is 905.
        b->next_sequence = static_cast<std::uint32_t>((sequence + 1) % wrap);
        std::uint8_t flags = 0;
        flags |= at == 0 ? kBegin : 0;
        flags |= at + size == frame.size() ? kEnd : 0;
        Octets f{0xFF, 0x03, 0x00, 0x3D};
        if (short_numbers) {
            f.push_back(static_cast<std::uint8_t>(flags | (sequence >> 8 & 0x0F)));
            f.push_back(static_cast<std::uint8_t>(sequence));
        } else {
            f.push_back(flags);
            f.push_back(static_cast<std::uint8_t>(sequence >> 16));
            f.push_back(static_cast<std::uint8_t>(sequence >> 8));
            f.push_back(static_cast<std::uint8_t>(sequence));
        }
        f.insert(f.end(), frame.begin() + static_cast<std::ptrdiff_t>(at),
                 frame.begin() + static_cast<std::ptrdiff_t>(at + size));
        // Recorded before the loss is drawn, so lost fragments appear too. They also use up their
        // number, which leaves the receiver a gap to detect.
        b->carried.emplace_back(sequence, to);
        if (policy_.lose > 0 && chance(random_) < policy_.lose) {
            ++b->counters.lost_on_purpose;
            continue;
        }
        if (policy_.duplicate > 0 && chance(random_) < policy_.duplicate) {
            ++b->counters.duplicated;
            put(*b, to, f);
        }
        put(*b, to, std::move(f));
    }
    return true;
}

// Takes the payload after the protocol field, starting at the multilink header. The owner's
// setting decides the header format for all links of the bundle.
void Router::fragment(Engine& link, std::span<const std::uint8_t> payload) {
    std::size_t place = 0;
    Bundle* b = find(link, &place);
    if (b == nullptr) {
        return;
    }
    const bool short_numbers = b->links.front()->receive_short_sequence();
    const std::size_t header = short_numbers ? 2 : 4;
    ++b->counters.fragments_in;
    ++b->received[place];
    if (payload.size() < header) {
        ++b->counters.frames_dropped;
        return;
    }
    const std::uint8_t flags = payload[0] & (kBegin | kEnd);
    std::int64_t sequence = 0;
    if (short_numbers) {
        // For example, octets 0xC1 0x23 carry both flags and the number 0x123, which is 291.
        sequence = (payload[0] & 0x0F) << 8 | payload[1];
    } else {
        sequence = std::int64_t{payload[1]} << 16 | payload[2] << 8 | payload[3];
    }
    const std::int64_t wrap = short_numbers ? kShortWrap : kLongWrap;
    std::int64_t number = sequence;
    if (b->expected < 0) {
        b->expected = sequence;
    } else {
        // Picks the full number nearest to the expected one, so numbers keep growing across a
        // wrap. With short numbers and 4095 expected, a received 0 is 1 ahead and becomes 4096;
        // with 5 expected, a received 3 is 4094 ahead, over half the range, and becomes 3.
        const std::int64_t ahead = ((sequence - b->expected) % wrap + wrap) % wrap;
        number = ahead < wrap / 2 ? b->expected + ahead : b->expected - (wrap - ahead);
        if (number < b->expected) {
            // Once delivery has begun, numbers below the expected one are already settled as
            // delivered, dropped or lost.
            if (b->delivered || b->expected - number >= kStartSlack) {
                ++b->counters.stale;
                return;
            }
            b->expected = number;
        }
    }
    if (b->waiting.empty() && !b->delivered) {
        b->first_at = b->links.front()->now();
    }
    if (b->waiting.contains(number)) {
        ++b->counters.stale;
        return;
    }
    b->waiting[number] = {
        (flags & kBegin) != 0, (flags & kEnd) != 0,
        Octets(payload.begin() + static_cast<std::ptrdiff_t>(header), payload.end())};
    b->last[place] = std::max(b->last[place], number);
    rebuild(*b);
}

// Delivers what can be delivered, starting at the expected number, and returns when only further
// fragments or time can help. Each pass that continues moves the expected number forward.
void Router::rebuild(Bundle& b) {
    for (;;) {
        // Every link delivers in order: a number below the lowest of the
        // links' latest ones that has not come is lost. While a link has
        // carried nothing, nothing is known lost.
        const std::int64_t lowest = *std::min_element(b.last.begin(), b.last.end());
        const bool any = lowest >= 0;
        if (!b.delivered && !any && b.waiting.size() < kStartHold &&
            b.links.front()->now() - b.first_at < kStartWait) {
            return;
        }
        const auto first = b.waiting.find(b.expected);
        if (first == b.waiting.end()) {
            // With latest numbers 7 and 9 on two links and 5 expected but absent, 5 and 6 are
            // counted lost and the search goes on at 7.
            if (any && b.expected < lowest) {
                ++b.counters.fragments_lost;
                ++b.expected;
                continue;
            }
            return;
        }
        if (!first->second.begin) {
            // The rest of a frame whose start was lost.
            ++b.counters.frames_dropped;
            b.waiting.erase(first);
            ++b.expected;
            continue;
        }
        std::int64_t n = b.expected;
        bool complete = false;
        bool broken = false;
        // Walks on from the beginning fragment until it meets an end flag, a gap or another
        // beginning, which means this frame's end is missing.
        for (;;) {
            const auto f = b.waiting.find(n);
            if (f == b.waiting.end()) {
                break;
            }
            if (n != b.expected && f->second.begin) {
                broken = true;
                break;
            }
            if (f->second.end) {
                complete = true;
                break;
            }
            ++n;
        }
        if (complete) {
            Octets frame;
            for (std::int64_t k = b.expected; k <= n; ++k) {
                const auto f = b.waiting.find(k);
                frame.insert(frame.end(), f->second.data.begin(), f->second.data.end());
                b.waiting.erase(f);
            }
            // The fragments are erased and the expected number moved on before the owner receives
            // the frame, so the bundle is consistent if that call leads back into the router.
            b.expected = n + 1;
            Engine& owner = *b.links.front();
            const auto& ml = owner.config().multilink;
            if (nested(frame)) {
                ++b.counters.frames_dropped;
                continue;
            }
            // The two extra octets leave room for the protocol field: with an MRRU of 1500, a
            // frame of 1502 octets passes. Without a multilink configuration there is no limit.
            if (ml && frame.size() > std::size_t{ml->mrru} + 2) {
                ++b.counters.too_long;
                continue;
            }
            ++b.counters.frames_in;
            b.delivered = true;
            owner.receive(frame, owner.now());
            // A rebuilt LCP frame may have ended the bundle.
            if (std::none_of(bundles_.begin(), bundles_.end(),
                             [&b](const auto& p) { return p.get() == &b; })) {
                return;
            }
            continue;
        }
        // A new beginning at n is kept as the next start, while a gap known to be lost is skipped.
        // With 5 and 6 waiting, 7 missing and a lowest latest number of 9, 5 and 6 are dropped and
        // 8 is expected next.
        if (broken || (any && n < lowest)) {
            for (std::int64_t k = b.expected; k < n; ++k) {
                b.waiting.erase(k);
            }
            ++b.counters.frames_dropped;
            if (!broken) {
                ++b.counters.fragments_lost;
                ++n;
            }
            b.expected = n;
            continue;
        }
        // The gap may still be filled by a slower link, so the fragments stay in the map.
        return;
    }
}

} // namespace orva::ppp
