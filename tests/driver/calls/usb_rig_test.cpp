// The passive USB adapter in the call machine: the adapter's model on the
// machine's USB bus, its terminal side on a line of the exchange next to a
// board of another family.
#include "call_machine.h"

#include "fake_family.h"
#include "orva100.h"

#include <gtest/gtest.h>

#include <map>

namespace orva::test {
namespace {

using namespace isdnorva;

class UsbRig : public CallMachine {
  protected:
    // The card type the driver asked the passive family for, by instance.
    static std::map<int, int>& created() {
        static std::map<int, int> types;
        return types;
    }
    static NTSTATUS record_create(Card* card, const WCHAR*, u8 card_type, u8, u8) {
        created()[card->instance] = card_type;
        return STATUS_NO_SUCH_DEVICE;
    }
};

// The machine file's USB device gets the adapter's model on its line and a
// PDO on the USB bus; the driver is loaded for it and takes it for the
// passive USB adapter.
TEST_F(UsbRig, TheAdapterIsEnumeratedOnTheUsbBusAndTakenForThePassiveUsbAdapter) {
    created().clear();
    AdapterFamily family{};
    family.create = record_create;
    FamilyTables tables(&family, nullptr);
    boot(two_board_machine(kUsbAdapter, kIpac, "bus"), "usb-rig.json");

    models::usb_adapter::UsbAdapter* adapter = usb_adapter(0);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(usb_adapter(1), nullptr);
    EXPECT_FALSE(adapter->gone());
    EXPECT_NE(line(0), nullptr);
    EXPECT_EQ(created().at(0), CARD_TYPE_PASSIVE_USB);
    EXPECT_NE(created().at(1), CARD_TYPE_PASSIVE_USB);

    // The host controller unplugs and replugs it through plug and play.
    EXPECT_EQ(pc->usb().unplug("alpha"), STATUS_SUCCESS);
    EXPECT_EQ(pc->pnp().state("alpha"), pnp::NodeState::Unplugged);
    created().clear();
    // Plugged in again it is added anew (and refused by this family again).
    EXPECT_NE(pc->usb().replug("alpha"), STATUS_SUCCESS);
    EXPECT_EQ(pc->pnp().state("alpha"), pnp::NodeState::Enumerated);
    EXPECT_EQ(created().at(0), CARD_TYPE_PASSIVE_USB);
}

} // namespace
} // namespace orva::test
