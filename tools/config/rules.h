/* The configuration applet's rules that its dialogs apply: the switch
   table, the rename rules, the texts of the line dialog's fields, the
   driver requests' blocks, and what each dialog writes when it accepts a
   change. The Win32 dialogs call these; the tests call them on a store over
   a table registry. Portable code. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "orva/isdnorva_ioctl.h"
#include "store.h"

namespace orva::config {

/* ---- the switch table */

struct SwitchTypeEntry {
    std::uint32_t id;         /* the display text's id, and the combo item data */
    const char* registryName; /* the text stored in "SWITCH" */
    std::uint8_t spid1;
    std::uint8_t spid2;
};

inline constexpr std::size_t SWITCH_ROWS = 28;
inline constexpr int EURO_ISDN_ROW = 6;
extern const SwitchTypeEntry SwitchTable[SWITCH_ROWS];

/* The row of a registry name, compared ignoring case as the driver does;
   -1 when no row has it. */
int FindSwitchRow(std::string_view name);
/* The row the line dialog shows: an unknown or empty name shows the row
   the driver runs with, "EURO ISDN". */
int ShownSwitchRow(std::string_view name);
/* The row of a display text id; -1 when none. */
int SwitchRowOfId(std::uint32_t id);
/* Windows 2000's "IsdnSwitchType" for a "SWITCH" name. */
std::uint32_t IsdnSwitchTypeOf(std::string_view name);

/* ---- rename */

enum class RenameVerdict : std::uint8_t {
    unchanged,  /* the same name, or an empty one: close with 2 */
    bad_number, /* text 180 */
    not_unique, /* text 162 */
    accepted,
};

/* The number after the last "-" (nothing after it counts as 0); false when
   there is no "-", something else than digits follows it, or it does not
   fit 32 bits. */
bool NameNumber(std::string_view name, std::uint32_t* number);
RenameVerdict CheckRename(const Store& store, const AdapterRecord& record, std::string_view name);

/* ---- the line dialog's fields */

/* The status text id for ACT, 0 when the adapter runs (the caller shows
   the line number, or text 177 when it is not running). */
std::uint32_t ActTextId(std::uint32_t act);
const char* InterfaceText(std::uint32_t info);
const char* BusText(std::uint32_t info);
/* One entry of the resources box. */
std::string ResourceText(const ResourceEntry& entry);
/* The firmware version from the monitor's 12 bytes of the line. */
std::string FirmwareText(const std::uint8_t* version);

/* ---- the restart */

/* The device classes whose devices the restart searches, in order, for
   the one whose driver key's "NAME" is the adapter's: "Net" on Windows
   2000, where the adapter may be a network device, then the adapters' own
   class "ISDNOrva", which holds them on both systems. */
std::span<const char* const> RestartClasses(bool windowsNT);

/* ---- the driver requests */

ChangeNameCommand NewNameRequest(std::string_view oldName, std::string_view newName);
SetIsdnCommand LineSettingsRequest(const AdapterRecord& record);
/* The request bytes; its size is 20 + GetProfileSize (0 when the profile
   cannot be measured). */
std::size_t ProfileRequest(const AdapterRecord& record, unsigned line,
                           std::uint8_t (&out)[kSetNdisMaxSize]);

/* ---- what the dialogs write */

/* The state of the line dialog while it is open. */
struct LineDialogState {
    int openingRow;
    int selectedRow;
    char spid[2][profile::kSpidMaxChars + 1];
    std::uint8_t pointToPoint;
    std::uint8_t circuitTei;
    std::uint8_t x25;
    std::uint8_t packetTei;
};

LineDialogState OpenLineDialog(const AdapterRecord& record);
/* OK of the line dialog: writes what changed, sets the record's changed
   flag for each write that went through. False when a write failed. */
bool ApplyLineDialog(Store& store, AdapterRecord& record, LineDialogState& state);

/* OK of the analog-port settings dialog on its copy of the block; `send` is
   set when the block changed and was stored (the caller sends it). */
bool ApplyAnalogSettings(Store& store, AdapterRecord& record, const profile::LineConfigBlock& copy,
                         bool* send);
/* OK of the analog-port numbers dialog for port 0 or 1. */
bool ApplyPortNumbers(Store& store, AdapterRecord& record, unsigned port,
                      const profile::LineConfigBlock& copy, bool* send);
/* OK of the extra command dialog; the text is cut to 127 characters. */
bool ApplyExtraCommand(Store& store, AdapterRecord& record, std::string_view text, bool* changed);

enum class NumberEdit : std::uint8_t { ignored, stored, failed };
/* Adds a number to the first free slot (cut to 32 characters) and writes
   "MSNLIST"; an empty text, a ninth number or one already there is ignored. */
NumberEdit AddSubscriber(Store& store, AdapterRecord& record, std::string_view number);
/* Removes the number of list index `index` (0 = slot 1) and writes. */
NumberEdit RemoveSubscriber(Store& store, AdapterRecord& record, std::size_t index);

} // namespace orva::config
