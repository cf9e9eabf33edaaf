/*
 * Decides which listed USB3 bridges belong to one requested instrument. A bridge's serial names
 * only a channel group, so pair_bridges first tries a shortcut: one command link is attached and
 * only its own bridges are listed. Otherwise each bridge goes to the one command link sharing its
 * hub and fills that instrument's slot for its group. The choice is refused on any bridge behind
 * no hub or several hubs, any foreign or duplicate bridge, or any unfilled slot. The helpers match
 * group serials, build refusal texts and format port chains.
 */
#include "hw/orvel/bridge_pairing.h"

#include <algorithm>

namespace orvel {

namespace {

bool begins_with(const std::string& text, const std::string& prefix) {
    // A prefix longer than the text never matches, so compare is never asked to read past the
    // text.
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The group whose serial number `bridge` carries, or nullopt.
std::optional<std::size_t> group_of(const std::string& bridge, std::span<const std::string> group_serials) {
    // Groups are tried in order, and the first whose serial starts the bridge's serial wins.
    for (std::size_t g = 0; g < group_serials.size(); ++g)
        if (begins_with(bridge, group_serials[g])) return g;
    return std::nullopt;
}

bridge_choice refused(const std::string& wanted, const std::string& why) {
    // incomplete stays false: every refusal built here is an ambiguity or a mismatch, never a wait
    // for bridges to come up.
    return {{}, "bridges of " + wanted + " cannot be told apart from another instrument's: " + why, false};
}

// Whether every listed bridge is one of `link`'s groups' and none is listed
// twice: the bridges of one instrument, all of them or some.
bool only_its_own(const attached_link& link, std::span<const std::string> group_serials,
                  const std::vector<listed_bridge>& bridges) {
    // With more groups than known serials, some slots could never be matched, so the link is never
    // treated as alone.
    if (link.groups > group_serials.size()) return false;
    std::vector<unsigned> seen(link.groups, 0);
    for (const auto& b : bridges) {
        const auto g = group_of(b.serial, group_serials);
        // Fails on a bridge of no known group, a group beyond the link's model, or a second bridge
        // of one group; an empty list passes.
        if (!g || *g >= link.groups || ++seen[*g] > 1) return false;
    }
    return true;
}

}  // namespace

std::string port_text(std::span<const uint8_t> ports) {
    if (ports.empty()) return "?";
    std::string out;
    for (uint8_t p : ports) {
        if (!out.empty()) out += '.';
        out += std::to_string(p);
    }
    return out;
}

bridge_choice pair_bridges(const std::vector<attached_link>& links, const std::string& wanted,
                           std::span<const std::string> group_serials, const std::vector<listed_bridge>& bridges) {
    const auto self = std::find_if(links.begin(), links.end(), [&](const auto& l) { return l.serial == wanted; });
    if (self == links.end()) return refused(wanted, "its command link is not on the bus");
    if (links.size() == 1 && only_its_own(*self, group_serials, bridges)) {
        // All groups are present, so every location is nullopt and each group takes the one bridge
        // of its serial. Example: a 2-group link with both bridges listed yields two nullopt
        // entries.
        if (bridges.size() == self->groups) return {std::vector<std::optional<uint32_t>>(self->groups), {}, false};
        // For example, 1 of 2 bridges listed gives this result, flagged incomplete so the caller
        // can wait rather than report an ambiguity.
        return {{},
                "only " + std::to_string(bridges.size()) + " of the " + std::to_string(self->groups) + " bridges of " +
                    wanted + " are listed",
                true};
    }

    // Every bridge must sit behind exactly one instrument's hub.
    std::vector<std::vector<std::optional<uint32_t>>> found(links.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
        // This is checked for every link, not only the wanted one: an instrument of unknown model
        // would leave the bridges behind it unaccounted for.
        if (links[i].groups == 0 || links[i].groups > group_serials.size())
            return refused(wanted, links[i].serial + " is of no model whose bridges are known");
        found[i].resize(links[i].groups);
    }
    for (const auto& b : bridges) {
        const auto ports = d3xx::decode_location(b.location);
        if (!ports) return refused(wanted, "bridge " + b.serial + " reports no usable location");
        std::optional<std::size_t> owner;
        for (std::size_t i = 0; i < links.size(); ++i) {
            if (!d3xx::behind_same_hub(links[i].ports, *ports)) continue;
            // A bridge that sits behind two links' hubs cannot be attributed, so the whole choice
            // is refused.
            if (owner)
                return refused(wanted, "bridge " + b.serial + " at " + port_text(*ports) + " sits behind " +
                                           links[*owner].serial + " and " + links[i].serial);
            owner = i;
        }
        if (!owner)
            return refused(wanted, "bridge " + b.serial + " at " + port_text(*ports) + " sits behind no instrument");
        const auto g = group_of(b.serial, group_serials);
        auto& slots = found[*owner];
        // A slot that is already filled means a second bridge of one group behind the same hub.
        if (!g || *g >= slots.size() || slots[*g])
            return refused(wanted, "bridge " + b.serial + " at " + port_text(*ports) + " is not one of " +
                                       links[*owner].serial + "'s " + std::to_string(slots.size()) + " bridges");
        slots[*g] = b.location;
    }
    // Every instrument must be complete, not only the wanted one; a missing bridge elsewhere could
    // be hiding behind the wrong hub.
    for (std::size_t i = 0; i < links.size(); ++i) {
        const auto& slots = found[i];
        const auto have = std::count_if(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); });
        if (std::size_t(have) != slots.size())
            return refused(wanted, links[i].serial + " at " + port_text(links[i].ports) + " has " +
                                       std::to_string(have) + " of its " + std::to_string(slots.size()) +
                                       " bridges behind it");
    }
    // self - links.begin() is the wanted link's index; by now each of its slots holds a location.
    return {found[std::size_t(self - links.begin())], {}, false};
}

}  // namespace orvel
