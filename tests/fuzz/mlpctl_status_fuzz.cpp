// The multilink control's outside input: a status block as the driver
// returns it (368 bytes), a typed setting, and a stored profile of any
// length and type. The list never has more than 15 items and no name
// reads past its 16 bytes; every status text is made without fault; a
// typed value taken lies in its range; a profile is only ever changed in
// its bytes 94 to 99.
//
// The input: 368 bytes of status (zeros where the input ends early), a u8
// length and that many bytes of typed text, a u8 (bit 0: REG_BINARY) and
// the rest as the stored profile.
#include "mlp_control.h"

#include "fuzz_input.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace orva::mlpctl;

void Check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orva::fuzz::Input in(data, size);
    orva::MlpStatus status{};
    const auto head = in.bytes(sizeof status);
    std::memcpy(&status, head.data(), head.size());

    const std::vector<std::string> names = LinkItemNames(status);
    Check(names.size() <= orva::kMlpLinkEntries - 1);
    for (const std::string& name : names) {
        Check(name.size() <= 16 + 3);
    }
    for (std::size_t k = 0; k < LinkCount(status); ++k) {
        LinkStatusText(status.links[k].status);
        ActionButton(status.mode, status.links[k].status);
        ActionOperation(status.mode, status.links[k].status);
    }
    FormatRate(status.nominal_bandwidth, kFactorBits, "bit/s");
    FormatSide(true, status.add_status_receive, status.add_status_send, status.nominal_bandwidth,
               "in %d s");
    FormatSide(false, status.drop_status_receive, status.drop_status_send, status.nominal_bandwidth,
               "refused (%x)");

    const auto typed = in.bytes(in.u8());
    const std::string text(typed.begin(), typed.end());
    if (const auto percent = ParseSetting(text, kPercentLow, kPercentHigh)) {
        Check(*percent >= kPercentLow && *percent <= kPercentHigh);
    }
    const FieldResult left = LeavePercentField(text, status.add_percent);
    Check(left.setting == status.add_percent ||
          (left.setting >= kPercentLow && left.setting <= kPercentHigh));
    const FieldResult period = LeavePeriodField(text, status.add_period);
    Check(period.setting == status.add_period ||
          (period.setting >= kPeriodLow && period.setting <= kPeriodHigh));

    const u32 type = (in.u8() & 1) != 0 ? kRegBinary : 1;
    const auto stored = in.bytes(in.remaining());
    std::vector<u8> value(stored.begin(), stored.end());
    const std::vector<u8> before = value;
    if (PatchProfile(value, type, SettingsOf(status))) {
        Check(value.size() >= 136);
        for (std::size_t i = 0; i < value.size(); ++i) {
            Check((i >= 94 && i < 100) || value[i] == before[i]);
        }
    } else {
        Check(value == before);
    }
    return 0;
}
