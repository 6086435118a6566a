/* Stand-ins for the operations of the terminal adapter family and for the
   neighbouring services the adapter frame calls, until those are built,
   and the tables through which tests record what the frame asks of a
   family.
   Each is a weak definition, so that the family's own definition replaces
   it without a clash. A stand-in calls through the family's installed
   AdapterFamily table; with no table (the driver as it ships today) no
   adapter of either family exists: creation fails with
   STATUS_NO_SUCH_DEVICE and the adapter is refused. */
#include "families.h"

namespace isdnorva {

namespace {

const AdapterFamily* passive_family = nullptr;
const AdapterFamily* ta_family = nullptr;

NTSTATUS create_with(const AdapterFamily* family, Card* card, const WCHAR* driver_key, u8 card_type,
                     u8 variant, u8 u_flag) {
    if (family == nullptr || family->create == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    return family->create(card, driver_key, card_type, variant, u_flag);
}

} // namespace

const AdapterFamily* SetPassiveFamily(const AdapterFamily* family) {
    const AdapterFamily* before = passive_family;
    passive_family = family;
    return before;
}

const AdapterFamily* PassiveFamily() {
    return passive_family;
}

const AdapterFamily* SetTerminalAdapterFamily(const AdapterFamily* family) {
    const AdapterFamily* before = ta_family;
    ta_family = family;
    return before;
}

/* The same stand-in body for both families: `table` names the family's
   table, `entry` the operation, `absent` the answer without one. */
#define ORVA_FAMILY_CALL(table, entry, absent, ...)                                                \
    do {                                                                                           \
        if ((table) == nullptr || (table)->entry == nullptr) {                                     \
            return absent;                                                                         \
        }                                                                                          \
        return (table)->entry(__VA_ARGS__);                                                        \
    } while (0)

/* The passive family's operations are its own (driver/hw, and the PLCI
   layer's put-message entry); they call through the installed table
   themselves. */

/* FIXME: the terminal adapter family fills these in. */
ORVA_STAND_IN NTSTATUS ORVATA_CreateDeviceObject(Card* card, const WCHAR* driver_key, u8 card_type,
                                                 u8 variant, u8 u_flag) {
    return create_with(ta_family, card, driver_key, card_type, variant, u_flag);
}
ORVA_STAND_IN NTSTATUS ORVATA_StartDevice(ORVATA_Context* c, PCM_RESOURCE_LIST translated,
                                          PCM_RESOURCE_LIST raw) {
    ORVA_FAMILY_CALL(ta_family, start, STATUS_NO_SUCH_DEVICE, c, translated, raw);
}
ORVA_STAND_IN NTSTATUS ORVATA_StopDevice(ORVATA_Context* c) {
    ORVA_FAMILY_CALL(ta_family, stop, STATUS_SUCCESS, c);
}
ORVA_STAND_IN BOOLEAN ORVATA_QueryStopDevice(ORVATA_Context* c) {
    ORVA_FAMILY_CALL(ta_family, query_stop, TRUE, c);
}
ORVA_STAND_IN void ORVATA_CancelStopDevice(ORVATA_Context* c, NTSTATUS status) {
    ORVA_FAMILY_CALL(ta_family, cancel_stop, , c, status);
}
ORVA_STAND_IN BOOLEAN ORVATA_QueryRemoveDevice(ORVATA_Context* c) {
    ORVA_FAMILY_CALL(ta_family, query_remove, TRUE, c);
}
ORVA_STAND_IN void ORVATA_CancelRemoveDevice(ORVATA_Context* c) {
    ORVA_FAMILY_CALL(ta_family, cancel_remove, , c);
}
ORVA_STAND_IN void ORVATA_QueryDeviceRelation(ORVATA_Context* c) {
    ORVA_FAMILY_CALL(ta_family, query_relations, , c);
}
ORVA_STAND_IN NTSTATUS ORVATA_RemoveDevice(ORVATA_Context* c) {
    ORVA_FAMILY_CALL(ta_family, remove, STATUS_SUCCESS, c);
}
ORVA_STAND_IN void ORVATA_Cleanup(ORVATA_Context* c) {
    ORVA_FAMILY_CALL(ta_family, cleanup, , c);
}
ORVA_STAND_IN NTSTATUS ORVATA_ShutDown(ORVATA_Context* c) {
    ORVA_FAMILY_CALL(ta_family, shutdown, STATUS_SUCCESS, c);
}
ORVA_STAND_IN BOOLEAN ORVATA_Call_Present(ORVATA_Context* c) {
    ORVA_FAMILY_CALL(ta_family, call_present, FALSE, c);
}
ORVA_STAND_IN u32 ORVATA_GetFirmware(ORVATA_Context* c, u8* answer) {
    if (ta_family == nullptr || ta_family->get_firmware == nullptr) {
        answer[0] = answer[1] = answer[2] = 0;
        return 3;
    }
    return ta_family->get_firmware(c, answer);
}
ORVA_STAND_IN void ORVATA_PowerIrpComplete(ORVATA_Context* c) {
    ORVA_FAMILY_CALL(ta_family, power_up, , c);
}
ORVA_STAND_IN void ORVATA_PowerStopDevice(ORVATA_Context* c) {
    ORVA_FAMILY_CALL(ta_family, power_stop, , c);
}
ORVA_STAND_IN NTSTATUS ORVATA_PutMsg(ORVATA_Context* c, const u8* message) {
    ORVA_FAMILY_CALL(ta_family, put_msg, STATUS_DEVICE_BUSY, c, message);
}

#undef ORVA_FAMILY_CALL

/* FIXME: the analog-phone clients fill these in; no port gets a client. */
ORVA_STAND_IN u32 POTS_Client_Init(Card*) {
    return 0;
}
ORVA_STAND_IN void POTS_Client_Exit(Card*) {}

/* FIXME: the up path fills this in; no application is bound by name yet. */
ORVA_STAND_IN void CheckContext(CapiEntry*, Card*, u8) {}

} // namespace isdnorva
