/* The Q.931 decode tables of the element decoders: one table per field
   kind, each the named values of its field (the values it leaves out have
   no name and print as "Reversed"), and the number of values the field
   has. The texts are the viewer's own wording, printed as they stand. */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "names.h"

namespace orva::logview {

/* coding standard: 4 entries, by bits 7-6 of octet 3 */
inline constexpr CodeName Q931_CODING_STANDARD[] = {
    {0x00, "CCITT"},
    {0x01, "International standard"},
    {0x02, "National standard"},
    {0x03, "Standard defined by network side"},
};
// Two bits give four values and each has a row, so this field has no unnamed value. An octet 3 of
// 0x88 has 00 in bits 7-6, which is "CCITT".
inline constexpr std::uint32_t Q931_CODING_STANDARD_SIZE = 4;

/* information transfer capability: 32 entries, by bits 5-1 */
inline constexpr CodeName Q931_INFORMATION_TRANSFER_CAPABILITY[] = {
    {0x00, "Speech"},
    {0x08, "Unrestricted digital information"},
    {0x09, "Restricted digital information"},
    {0x10, "3.1 kHz audio"},
    {0x11, "7 kHz audio"},
    {0x18, "Video"},
};
// Counts the values five bits can take, not the rows above, of which there are 6. The low five
// bits of 0x88 give 0x08, a named value that a limit taken from the row count would reject.
inline constexpr std::uint32_t Q931_INFORMATION_TRANSFER_CAPABILITY_SIZE = 32;

/* transfer mode: 4 entries, by bits 7-6 */
inline constexpr CodeName Q931_TRANSFER_MODE[] = {
    {0x00, "Circuit mode"},
    {0x02, "Packet mode"},
};
// Codes are the field shifted down to bit 1, not the octet as received: 0x40 has 10 in bits 7-6,
// so it is looked up as 2, "Packet mode". Values 1 and 3 have no row.
inline constexpr std::uint32_t Q931_TRANSFER_MODE_SIZE = 4;

/* information transfer rate: 32 entries, by bits 5-1 */
inline constexpr CodeName Q931_INFORMATION_TRANSFER_RATE[] = {
    {0x00, "-"},          {0x10, "64 kbit/s"},   {0x11, "2 x 64 kbit/s"},
    {0x13, "384 kbit/s"}, {0x15, "1526 kbit/s"}, {0x17, "1920 kbit/s"},
};
// Zero has a row of its own and prints as a dash, which keeps it apart from a code without a row,
// such as 0x12. An octet of 0x90 gives 0x10, "64 kbit/s".
inline constexpr std::uint32_t Q931_INFORMATION_TRANSFER_RATE_SIZE = 32;

/* structure: 8 entries, by bits 7-5 */
inline constexpr CodeName Q931_STRUCTURE[] = {
    {0x00, "Default"},
    {0x01, "8 kHz integrity"},
    {0x04, "Service data unit integrity"},
    {0x07, "Unstructured"},
};
// The field sits above four other bits, so an octet of 0x70 gives 7, "Unstructured". Values 2, 3,
// 5 and 6 are within the size but have no row.
inline constexpr std::uint32_t Q931_STRUCTURE_SIZE = 8;

/* configuration: 4 entries, by bits 4-3 */
inline constexpr CodeName Q931_CONFIGURATION[] = {
    {0x00, "Point-to-point"},
};
// Only zero is named, yet the size stays 4 because 1 to 3 are still values the two bits can hold.
inline constexpr std::uint32_t Q931_CONFIGURATION_SIZE = 4;

/* establishment: 4 entries, by bits 2-1 */
inline constexpr CodeName Q931_ESTABLISHMENT[] = {
    {0x00, "Demand"},
};
// Structure, configuration and establishment use bits 7-5, 4-3 and 2-1, which do not overlap, so
// one octet can hold all three. 0x70 reads as "Unstructured", "Point-to-point" and "Demand".
inline constexpr std::uint32_t Q931_ESTABLISHMENT_SIZE = 4;

/* symmetry: 4 entries, by bits 7-6 */
inline constexpr CodeName Q931_SYMMETRY[] = {
    {0x00, "Bi-directional symmetric"},
};
// Bits below the field must not reach the lookup: 0x10 has 00 in bits 7-6 and is symmetric, while
// 0x20 gives 1, which has no row.
inline constexpr std::uint32_t Q931_SYMMETRY_SIZE = 4;

/* layer-1 protocol: 32 entries, by bits 5-1 */
inline constexpr CodeName Q931_LAYER_1_PROTOCOL[] = {
    {0x01, "Rate adaption V.110/X.30"},
    {0x02, "Rec. G711 u-law"},
    {0x03, "Rec. G711 A-law"},
    {0x04, "Rec. G721 32 kbit/s ADPCM"},
    {0x05, "Rec. G722 and G.725 7 kHz audio"},
    {0x06, "Rec. G7xx 384 kbit/s video"},
    {0x07, "Non-CCITT standardized rate adaption"},
    {0x08, "Rate adaption V.120"},
    {0x09, "Rate adaption X.31 HDLC flag stuffing"},
};
// The bits above the field have to be masked off first. 0xA3 gives 3, "Rec. G711 A-law", but with
// bit 6 left in it would be 0x23, or 35, past the 32 values.
inline constexpr std::uint32_t Q931_LAYER_1_PROTOCOL_SIZE = 32;

/* layer-2 protocol: 32 entries, by bits 5-1 */
inline constexpr CodeName Q931_LAYER_2_PROTOCOL[] = {
    {0x01, "Basic mode ISO 1745"},
    {0x02, "CCITT Rec. Q.921"},
    {0x06, "CCITT Rec. X.25 link layer"},
    {0x07, "CCITT Rec. X.25 Multilink"},
    {0x08, "Extended LAPB"},
    {0x09, "HDLC ARM (ISO 4335)"},
    {0x0A, "HDLC NRM (ISO 4335)"},
    {0x0B, "HDLC ABM (ISO 4335)"},
    {0x0C, "LAN Logical link control"},
    {0x0D, "CCITT Recommendation X.75 SLP"},
};
// An octet of 0xC2 gives 2, "CCITT Rec. Q.921". Zero has no row in any of the three protocol
// tables, so an empty field is not shown as a protocol.
inline constexpr std::uint32_t Q931_LAYER_2_PROTOCOL_SIZE = 32;

/* layer-3 protocol: 32 entries, by bits 5-1 */
inline constexpr CodeName Q931_LAYER_3_PROTOCOL[] = {
    {0x02, "CCITT Rec. Q.931"}, {0x06, "CCITT Rec. X.25 PLP"},
    {0x07, "ISO 8208"},         {0x08, "ISO 8348"},
    {0x09, "ISO 8473"},         {0x0A, "CCITT Rec. T.70 NL"},
};
// The three protocol tables reuse the same codes, so the layer has to be known before the lookup:
// 0x07 is "CCITT Rec. X.25 Multilink" at layer 2 and "ISO 8208" at layer 3.
inline constexpr std::uint32_t Q931_LAYER_3_PROTOCOL_SIZE = 32;

/* user rate: 32 entries, by bits 5-1 */
inline constexpr CodeName Q931_USER_RATE[] = {
    {0x00, "Rate is indicated by E-bits"},
    {0x01, "0.6 kbit/s"},
    {0x02, "1.2 kbit/s"},
    {0x03, "2.4 kbit/s"},
    {0x04, "3.6 kbit/s"},
    {0x05, "4.8 kbit/s"},
    {0x06, "7.2 kbit/s"},
    {0x07, "8 kbit/s"},
    {0x08, "9.6 kbit/s"},
    {0x09, "14.4 kbit/s"},
    {0x0A, "16 kbit/s"},
    {0x0B, "19.2 kbit/s"},
    {0x0C, "32 kbit/s"},
    {0x0D, "38.4 kbit/s"},
    {0x0E, "48 kbit/s"},
    {0x0F, "56 kbit/s"},
    {0x10, "64 kbit/s"},
    {0x15, "0.1345 kbit/s"},
    {0x16, "0.100 kbit/s"},
    {0x17, "0.075/1.2 kbit/s"},
    {0x18, "1.2/0.075 kbit/s"},
    {0x19, "0.050 kbit/s"},
    {0x1A, "0.075 kbit/s"},
    {0x1B, "0.110 kbit/s"},
    {0x1C, "0.150 kbit/s"},
    {0x1D, "0.200 kbit/s"},
    {0x1E, "0.300 kbit/s"},
    {0x1F, "12 kbit/s"},
};
// 28 of the 32 values are named, the gap being 0x11 to 0x14. Codes do not rise with speed: 0x10 is
// 64 kbit/s and 0x15 is 0.1345 kbit/s, so comparing codes does not compare rates.
inline constexpr std::uint32_t Q931_USER_RATE_SIZE = 32;

/* intermediate rate: 4 entries, by bits 7-6 */
inline constexpr CodeName Q931_INTERMEDIATE_RATE[] = {
    {0x00, "Not used"},
    {0x01, "8 kbit/s"},
    {0x02, "16 kbit/s"},
    {0x03, "32 kbit/s"},
};
// Each value has a row. An octet with 10 in bits 7-6, such as 0x40, gives 2, "16 kbit/s"; zero is
// the named answer "Not used", not a missing one.
inline constexpr std::uint32_t Q931_INTERMEDIATE_RATE_SIZE = 4;

/* stop bits: 4 entries, by bits 7-6 */
inline constexpr CodeName Q931_STOP_BITS[] = {
    {0x00, "Not used"},
    {0x01, "1 bit"},
    {0x02, "1.5 bits"},
    {0x03, "2 bits"},
};
// The code is not the number of bits: 2 stands for 1.5 and 3 for 2. An octet of 0x20 has 01 in
// bits 7-6 and gives "1 bit".
inline constexpr std::uint32_t Q931_STOP_BITS_SIZE = 4;

/* data bits: 4 entries, by bits 5-4 */
inline constexpr CodeName Q931_DATA_BITS[] = {
    {0x00, "Not used"},
    {0x01, "5 bits"},
    {0x02, "7 bits"},
    {0x03, "8 bits"},
};
// The code cannot be turned into a count by adding a constant, since 1, 2 and 3 stand for 5, 7 and
// 8 bits. That step from 5 to 7 is why the texts need a table.
inline constexpr std::uint32_t Q931_DATA_BITS_SIZE = 4;

/* parity: 8 entries, by bits 3-1 */
inline constexpr CodeName Q931_PARITY[] = {
    {0x00, "Odd"}, {0x02, "Even"}, {0x03, "None"}, {0x04, "Forced to 0"}, {0x05, "Forced to 1"},
};
// Stop bits, data bits and parity use bits 7-6, 5-4 and 3-1, so they fit side by side in one
// octet. 0x3B splits into 1, 3 and 3: "1 bit", "8 bits" and parity "None".
inline constexpr std::uint32_t Q931_PARITY_SIZE = 8;

/* modem type: 32 entries, by bits 6-1 (values below 32) */
inline constexpr CodeName Q931_MODEM_TYPE[] = {
    {0x01, "V.21"},     {0x02, "V.22"},     {0x03, "V.22 bis"}, {0x04, "V.23"},
    {0x05, "V.26"},     {0x06, "V.26 bis"}, {0x07, "V.25 ter"}, {0x08, "V.27"},
    {0x09, "V.27 bis"}, {0x0A, "V.27 ter"}, {0x0B, "V.29"},     {0x0C, "V.32"},
    {0x0D, "V.35"},
};
// The field is six bits wide and can hold up to 63, so masking alone does not bring a value below
// this size. Cutting it to five bits instead would turn 0x21 into 0x01 and name it "V.21".
inline constexpr std::uint32_t Q931_MODEM_TYPE_SIZE = 32;

/* location: 16 entries, by bits 4-1 */
inline constexpr CodeName Q931_LOCATION[] = {
    {0x00, "User"},
    {0x01, "Local private network"},
    {0x02, "Local public network"},
    {0x03, "Transit network"},
    {0x04, "Remote public network"},
    {0x05, "Remote private network"},
    {0x07, "International network"},
    {0x0A, "Interworking network"},
};
// The low four bits of 0x82 give 2, "Local public network". Values 6, 8, 9 and 0x0B to 0x0F have
// no row.
inline constexpr std::uint32_t Q931_LOCATION_SIZE = 16;

/* cause class: 8 entries, by bits 7-5 of the cause octet */
inline constexpr CodeName Q931_CAUSE_CLASS[] = {
    {0x00, "Normal Event Class 0"},
    {0x01, "Normal Event Class 1"},
    {0x02, "Resource unavailable"},
    {0x03, "Service or Option not available"},
    {0x04, "Service or Option not implemented"},
    {0x05, "Invalid message"},
    {0x06, "Protocol error"},
    {0x07, "Interworking"},
};
// The class is the top three bits of the 7-bit cause value, so it can be found even when the value
// itself has no name: 0x25 is missing from Q931_CAUSE_VALUE, but its class is 2, "Resource
// unavailable".
inline constexpr std::uint32_t Q931_CAUSE_CLASS_SIZE = 8;

/* call state: 32 entries, by bits 6-1 (values below 32) */
inline constexpr CodeName Q931_CALL_STATE[] = {
    {0x00, "Null State"},
    {0x01, "Call Initiated State"},
    {0x02, "Overlap Sending State"},
    {0x03, "Outgoing Call Proceeding State"},
    {0x04, "Call Delivered State"},
    {0x06, "Call Present State"},
    {0x07, "Call Received State"},
    {0x08, "Connect Request State"},
    {0x09, "Incoming Call Proceeding State"},
    {0x0A, "Active State"},
    {0x0B, "Disconnect Request State"},
    {0x0C, "Disconnect indication State"},
    {0x0F, "Suspend Request State"},
    {0x11, "Resume Request State"},
    {0x13, "Release Request State"},
    {0x16, "Call Abort State"},
    {0x19, "Overlap Receiving State"},
};
// As with the modem type, six bits can exceed the size. 0x2A is 42 and lies outside it; dropping
// the sixth bit would show it as 0x0A, "Active State". Below 32, gaps such as 0x05 have no row.
inline constexpr std::uint32_t Q931_CALL_STATE_SIZE = 32;

/* type of number: 8 entries, by bits 7-5 */
inline constexpr CodeName Q931_TYPE_OF_NUMBER[] = {
    {0x00, "Unknown"},           {0x01, "International number"},
    {0x02, "National number"},   {0x03, "Network specific number"},
    {0x04, "Subscriber number"}, {0x06, "Abbreviated number"},
};
// The shifted field is three bits, so 0x21 gives 2, "National number". Values 5 and 7 have no row,
// whereas 0 is named "Unknown" and is thus a value in its own right.
inline constexpr std::uint32_t Q931_TYPE_OF_NUMBER_SIZE = 8;

/* type of subaddress: 8 entries, by bits 7-5 */
inline constexpr CodeName Q931_TYPE_OF_SUBADDRESS[] = {
    {0x00, "NSAP (X.213/ISO 8348 AD2)"},
    {0x02, "User specified"},
};
// Only 0 and 2 are named. An octet of 0x20 gives 2, "User specified", while 0x10 gives 1, which is
// in range but has no row.
inline constexpr std::uint32_t Q931_TYPE_OF_SUBADDRESS_SIZE = 8;

/* numbering plan: 16 entries, by bits 4-1 */
inline constexpr CodeName Q931_NUMBERING_PLAN[] = {
    {0x00, "Unknown"},
    {0x01, "ISDN/Telephony numbering plan"},
    {0x03, "Data numbering plan"},
    {0x04, "Telex numbering plan"},
    {0x08, "National standard numbering plan"},
    {0x09, "Private numbering plan"},
};
// Type of number and numbering plan use separate bits, 7-5 and 4-1, and can share an octet: 0x21
// splits into 2 and 1, "National number" and "ISDN/Telephony numbering plan".
inline constexpr std::uint32_t Q931_NUMBERING_PLAN_SIZE = 16;

/* presentation: 4 entries, by bits 7-6 */
inline constexpr CodeName Q931_PRESENTATION[] = {
    {0x00, "Presentation allowed"},
    {0x01, "Presentation restricted"},
    {0x02, "Number unavail. due to interworking"},
};
// Value 3 is the one without a row. Bit 8 lies outside the field: 0xA3 and 0x23 both have 01 in
// bits 7-6 and give "Presentation restricted".
inline constexpr std::uint32_t Q931_PRESENTATION_SIZE = 4;

/* screening: 4 entries, by bits 2-1 */
inline constexpr CodeName Q931_SCREENING[] = {
    {0x00, "User-provided, not screened"},
    {0x01, "User-provided, verified and passed"},
    {0x02, "User-provided, verified and failed"},
    {0x03, "Network provided"},
};
// Presentation and screening take opposite ends of an octet, so 0xA3 also yields 3 here, "Network
// provided". All four values have a row.
inline constexpr std::uint32_t Q931_SCREENING_SIZE = 4;

/* channel selection: 4 entries, by bits 2-1 */
inline constexpr CodeName Q931_CHANNEL_SELECTION[] = {
    {0x00, "No channel"},
    {0x01, "B1 channel"},
    {0x02, "B2 channel"},
    {0x03, "Any channel"},
};
// Zero is a named choice, "No channel", and 3 means any channel, not a third one. The value
// therefore cannot serve directly as a channel index.
inline constexpr std::uint32_t Q931_CHANNEL_SELECTION_SIZE = 4;

/* channel type: 16 entries, by bits 4-1 */
inline constexpr CodeName Q931_CHANNEL_TYPE[] = {
    {0x03, "B-channel units"},
    {0x06, "H0-channel units"},
    {0x08, "H11-channel units"},
    {0x09, "H12-channel units"},
};
// Unlike the channel selection, zero has no row here. The low four bits of 0x83 give 3, "B-channel
// units".
inline constexpr std::uint32_t Q931_CHANNEL_TYPE_SIZE = 16;

/* progress description: 9 entries, by bits 7-1 (values 0 to 8) */
inline constexpr CodeName Q931_PROGRESS_DESCRIPTION[] = {
    {0x01, "Call is not end-to-end ISDN"},
    {0x02, "Dest. address is non-ISDN"},
    {0x03, "Orig. address is non-ISDN"},
    {0x04, "Call returned to the ISDN"},
    {0x06, "Reservec"},
    {0x08, "In-band info now available"},
};
// The one size here that is not a power of two, so no bit mask can enforce it. Seven bits reach
// 127, and values from 9 up need a comparison with this size; 0, 5 and 7 are inside it but have no
// row.
inline constexpr std::uint32_t Q931_PROGRESS_DESCRIPTION_SIZE = 9;

/* high layer characteristics and extended high layer characteristics: 128
   entries each, by bits 7-1. The two tables are one list of
   identifications, each with its own texts for 0x5E and 0x5F. */
inline constexpr CodeName Q931_HIGH_LAYER_IDENTIFICATIONS[] = {
    {0x01, "Telephony"},
    {0x04, "Facsimile Group 2/3"},
    {0x21, "Facsimile Group 4 Class 1"},
    {0x24, "Teletex, basic and mixed mode"},
    {0x28, "Teletex, basic and processable mode"},
    {0x31, "Teletex, basic mode"},
    {0x32, "Videotex service"},
    {0x35, "Telex service"},
    {0x38, "MHS (Rec. X.400)"},
    {0x41, "OSI application (Rec. X.200)"},
};

/* The identifications followed by a table's own entries. */
template <std::size_t N>
constexpr std::array<CodeName, std::size(Q931_HIGH_LAYER_IDENTIFICATIONS) + N>
Q931HighLayerTable(const CodeName (&own)[N]) {
    // The length is fixed at compile time: 10 shared rows plus N own ones, 12 for both tables
    // below. The braces initialise the array, which a constexpr function had to do before C++20,
    // and the loops then overwrite each row.
    std::array<CodeName, std::size(Q931_HIGH_LAYER_IDENTIFICATIONS) + N> table{};
    // One index runs through both loops, so the own rows start right after the last shared one and
    // no element is left at its initial value.
    std::size_t i = 0;
    for (const CodeName& row : Q931_HIGH_LAYER_IDENTIFICATIONS) {
        table[i++] = row;
    }
    // The own rows go last. With 0x5E and 0x5F after a shared list ending at 0x41, the codes still
    // rise through the whole table; an own code below 0x41 would break that order.
    for (const CodeName& row : own) {
        table[i++] = row;
    }
    return table;
}

// N is deduced from the braced rows, so adding one lengthens the table by itself. The result is a
// std::array, unlike the plain arrays elsewhere; std::size and range-for work on both, but a
// parameter taking a built-in array does not accept it.
inline constexpr auto Q931_HIGH_LAYER_CHARACTERISTICS = Q931HighLayerTable({
    {0x5E, "Reserved for Maintenance"},
    {0x5F, "Reserved for Management"},
});
// Must be given by hand, as the table's own size is 12 rows, not the 128 values of seven bits. An
// octet of 0x81 without bit 8 gives 0x01, "Telephony".
inline constexpr std::uint32_t Q931_HIGH_LAYER_CHARACTERISTICS_SIZE = 128;

// Shares the identifications with the table above, so a change to that list reaches both. Only the
// texts for 0x5E and 0x5F differ, which means the caller's choice of table matters for just those
// two codes.
inline constexpr auto Q931_EXTENDED_HIGH_LAYER_CHARACTERISTICS = Q931HighLayerTable({
    {0x5E, "Not available for assignment"},
    {0x5F, "Not available for assignment"},
});
// Equal to the size of the other high layer table, since both fields are seven bits wide. The
// texts for 0x5E and 0x5F do not affect it.
inline constexpr std::uint32_t Q931_EXTENDED_HIGH_LAYER_CHARACTERISTICS_SIZE = 128;

/* notification description: 128 entries, by bits 7-1 */
inline constexpr CodeName Q931_NOTIFICATION_DESCRIPTION[] = {
    {0x00, "User suspended"},
    {0x01, "User resumed"},
    {0x02, "Bearer service change"},
    {0x75, "User bridged onto call"},
    {0x76, "ACB monitoring discontinued"},
    {0x77, "Call on hold"},
    {0x78, "Monitored user idle"},
    {0x79, "Remote hold"},
    {0x7A, "Remote hold released"},
    {0x7B, "Call is forwarded"},
    {0x7C, "Privacy enabled"},
    {0x7D, "Privacy disabled"},
    {0x7E, "Call retrieved from hold"},
};
// The names lie at both ends of the range, 0x00 to 0x02 and 0x75 to 0x7E, with nothing between. An
// octet of 0xF9 has to lose bit 8 first to become 0x79, "Remote hold".
inline constexpr std::uint32_t Q931_NOTIFICATION_DESCRIPTION_SIZE = 128;

/* signal: 256 entries, by the whole octet */
inline constexpr CodeName Q931_SIGNAL[] = {
    {0x00, "Dial tone on"},
    {0x01, "Ring back tone on"},
    {0x02, "Intercept tone on"},
    {0x03, "Network congestion tone on"},
    {0x04, "Busy tone on"},
    {0x05, "Confirm tone on"},
    {0x06, "Answer tone on"},
    {0x07, "Call waiting tone on"},
    {0x08, "Off-hook warning tone on"},
    {0x11, "Recall dial tone on"},
    {0x12, "Barge-in tone"},
    {0x3F, "Tones off"},
    {0x40, "Alerting on - pattern 0"},
    {0x41, "Alerting on - pattern 1"},
    {0x42, "Alerting on - pattern 2"},
    {0x43, "Alerting on - pattern 3"},
    {0x44, "Alerting on - pattern 4"},
    {0x45, "Alerting on - pattern 5"},
    {0x46, "Alerting on - pattern 6"},
    {0x47, "Alerting on - pattern 7"},
    {0x4F, "Alerting off"},
    {0xFA, "Incoming additional call tone"},
    {0xFB, "Priority additional call tone"},
    {0xFD, "Expensive route warning tone"},
};
// Bit 8 is part of the value here and must not be masked off: 0xFD is "Expensive route warning
// tone", but 0x7D has no row. The size of 256 does not fit in a byte, so keep it in a wider type.
inline constexpr std::uint32_t Q931_SIGNAL_SIZE = 256;

/* restart class: 8 entries, by bits 3-1 */
inline constexpr CodeName Q931_RESTART_CLASS[] = {
    {0x00, "Indicated channels"},
    {0x06, "Single interface"},
    {0x07, "All interface"},
};
// Three bits with only 0, 6 and 7 named. An octet of 0x87 gives 7, "All interface"; the values 1
// to 5 are in range without a row.
inline constexpr std::uint32_t Q931_RESTART_CLASS_SIZE = 8;

/* charging information type: 16 entries, by bits 4-1 */
inline constexpr CodeName Q931_CHARGING_INFORMATION_TYPE[] = {
    {0x02, "Total of charge"},
};
// A single row, at 2 and not at 0, so a cleared field has no name. The other 15 values are in
// range but unnamed.
inline constexpr std::uint32_t Q931_CHARGING_INFORMATION_TYPE_SIZE = 16;

/* notification type: 16 entries, by bits 4-1 */
inline constexpr CodeName Q931_NOTIFICATION_TYPE[] = {
    {0x00, "Success report"},
    {0x01, "Failure report"},
    {0x02, "Process report"},
    {0x03, "Extra info. Request"},
};
// The four named values are the lowest ones; 4 to 15 can still occur in four bits and have no row.
inline constexpr std::uint32_t Q931_NOTIFICATION_TYPE_SIZE = 16;

/* display type: 128 entries, by bits 7-1 */
inline constexpr CodeName Q931_DISPLAY_TYPE[] = {
    {0x00, "Normal"},
};
// Only zero is named. An octet of 0x80 also gives it, because bit 8 is not part of the field.
inline constexpr std::uint32_t Q931_DISPLAY_TYPE_SIZE = 128;

/* cause value: 128 entries, by the 7-bit cause value */
inline constexpr CodeName Q931_CAUSE_VALUE[] = {
    {0x01, "Unassigned number"},
    {0x02, "No route to specified transit net."},
    {0x03, "No route to destination"},
    {0x04, "Vacant code"},
    {0x06, "Channel unacceptable"},
    {0x07, "Call awarded and being delivered"},
    {0x08, "Prefix 0 dialed in error"},
    {0x09, "Prefix 1 dialed in error"},
    {0x0A, "Prefix 1 not dialed"},
    {0x0B, "Excessive digits received"},
    {0x0D, "Service denied"},
    {0x10, "Normal call clearing"},
    {0x11, "User busy"},
    {0x12, "No user responding"},
    {0x13, "No answer from user"},
    {0x15, "Call rejected"},
    {0x16, "Number changed"},
    {0x19, "Call resumed"},
    {0x1A, "Non-selected user clearing"},
    {0x1B, "Destination out of order"},
    {0x1C, "Invalid number format"},
    {0x1D, "Facility rejected"},
    {0x1E, "Response to STATUS ENQUIRY"},
    {0x1F, "Normal, unspecified"},
    {0x21, "Circuit out of order"},
    {0x22, "No circuit/channel available"},
    {0x23, "Destination not obtainable"},
    {0x24, "Out of order"},
    {0x26, "Network out of order"},
    {0x29, "Temporary failure"},
    {0x2A, "Switching equip. congestion"},
    {0x2B, "Access info discarded"},
    {0x2C, "Requested circuit/channel not avail."},
    {0x2F, "Resources unavailable, unspecified"},
    {0x31, "Quality of service unavailable"},
    {0x32, "Requested facility not subscribed"},
    {0x33, "Bearer capability incompatiable"},
    {0x34, "Outgoing calls barred"},
    {0x35, "Service operation violated"},
    {0x36, "Incoming calls barred"},
    {0x39, "Bearer cap. not presently avail."},
    {0x3A, "Bearer cap. not authorized"},
    {0x3F, "Service or option not available"},
    {0x40, "Unknown"},
    {0x41, "Bearer capability no implemented"},
    {0x42, "Channel type not implemented"},
    {0x44, "Message not implemented"},
    {0x45, "Requested facility not implemented"},
    {0x46, "Only restricted dig. info is avail."},
    {0x4F, "Service/option not implemented"},
    {0x51, "Invalid call reference value"},
    {0x52, "Identified channel does not exist"},
    {0x53, "Call identity does not exist"},
    {0x54, "Call identity in use"},
    {0x55, "No call suspended"},
    {0x56, "Call identity has been cleared"},
    {0x58, "Incompatible destination"},
    {0x5A, "Destination missing"},
    {0x5B, "Invalid transit network selection"},
    {0x5D, "CCITT mandatory missing"},
    {0x5F, "Invalid message, unspecified"},
    {0x60, "Mandatory info element is missing"},
    {0x61, "Msg. non-existent or not implemented"},
    {0x62, "Msg. not compatible w/ call state"},
    {0x63, "IE non-existent or not implemented"},
    {0x64, "Invalid info element contents"},
    {0x65, "Message not compatible w/ call state"},
    {0x66, "Recovery on timer expiry"},
    {0x6F, "Protocol error, unspecified"},
    {0x76, "Invalid calling number"},
    {0x7F, "Interworking, unspecified"},
};
// Bit 8 is dropped before the lookup: 0x90 becomes 0x10, "Normal call clearing". The same value
// yields its class from bits 7-5, so 0x22 is "No circuit/channel available" in class 2, "Resource
// unavailable". Zero has no row here, though class 0 is named.
inline constexpr std::uint32_t Q931_CAUSE_VALUE_SIZE = 128;

/* Q.931 message types and the national ones from 0x90, as the message line
   prints them (most are 20 characters). */
inline constexpr CodeName Q931_MESSAGE_TYPES[] = {
    {0x01, "ALERTing            "},   {0x02, "CALL PROCeeding     "},
    {0x03, "PROGress            "},   {0x05, "SETUP               "},
    {0x07, "CONNect             "},   {0x0D, "SETUP ACKnowledge   "},
    {0x0F, "CONNect ACKnowledge "},   {0x20, "USER INFOrmation    "},
    {0x21, "SUSPend REJect      "},   {0x22, "RESume REJect       "},
    {0x24, "HOLD                "},   {0x25, "SUSPend             "},
    {0x26, "RESume              "},   {0x28, "HOLD ACKnowledge    "},
    {0x2D, "SUSPend ACKnowledge "},   {0x2E, "RESume ACKnowledge  "},
    {0x30, "HOLD REJect         "},   {0x31, "RETRieve            "},
    {0x33, "RETRieve ACKnowledge"},   {0x37, "RETRieve REJect     "},
    {0x40, "DET                 "},   {0x45, "DISConnect          "},
    {0x46, "RESTart             "},   {0x4D, "RELease             "},
    {0x4E, "RESTart ACKnowledge "},   {0x5A, "RELease COMPlete    "},
    {0x60, "SEGment             "},   {0x62, "FACility            "},
    {0x64, "REGister            "},   {0x68, "CANCate ACKnowledge "},
    {0x6A, "FACility ACKnowledge"},   {0x6C, "REGister ACKnowledge"},
    {0x6E, "NOTIfy              "},   {0x70, "CANCate REJect      "},
    {0x72, "FACility REJect     "},   {0x74, "REGister REJect     "},
    {0x75, "STATUS ENQuiry      "},   {0x79, "                             "},
    {0x7B, "INFOrmation         "},   {0x7D, "STATUS              "},
    {0x90, "CONFerence          "},   {0x91, "CONFerence ACKnowledge"},
    {0x92, "CONFerence REJect   "},   {0x93, "TRANsfer            "},
    {0x94, "TRANsfer ACKnowledge"},   {0x95, "TRANsfer REJect     "},
    {0x96, "ASSociate           "},   {0x97, "ASSociate ACKnowledge"},
    {0x98, "DROP                "},   {0x99, "DROP ACKnowledge    "},
    {0x9A, "DROP REJect         "},   {0x9B, "HOLD                "},
    {0x9C, "HOLD ACKnowledge    "},   {0x9D, "HOLD REJect         "},
    {0x9E, "RECONNect           "},   {0x9F, "RECONNect ACKnowledge"},
    {0xB0, "RECONNect REJect    "},   {0xB1, "REDIRection         "},
    {0xF7, "MANAGEment INFOrmation"}, {0xFB, "KEY HOLD            "},
    {0xFC, "KEY RELease         "},   {0xFD, "KEY SETUP           "},
    {0xFE, "KEY SETUP ACKnowledge"},
};

} // namespace orva::logview
