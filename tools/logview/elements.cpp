/* The information-element decoders: one per identifier, each writing the
   element's name and length lines and then its contents, in hex, as
   characters, or field by field with the decode tables. A field decoder
   reads its octets through Octets, which holds the stored contents only:
   every optional octet is read when the contents hold it, and the decoding
   ends at the last one. Octet numbers count from the identifier. */
#include <cstring>

#include "dchannel.h"
#include "q931_tables.h"

namespace orva::logview {

namespace {

// A reader over one element's contents, starting after the identifier and length octets. The index
// i runs up to n, the stored count and not the claimed length, so a cut element cannot lead it
// past the frame.
struct Octets {
    const std::uint8_t* p;
    int n;
    int i;
    int number; /* the octet number of the next octet */
};

bool More(const Octets& o) {
    return o.i < o.n;
}
// Advances the index and the octet number together and does not check the bound. A decoder's first
// Take relies on DecodeElement having turned away elements without stored contents; every later
// one must follow a successful More.
std::uint8_t Take(Octets& o) {
    ++o.number;
    return o.p[o.i++];
}

// Pasting the prefix here lets Q931_TEXT derive both the table and its size constant from one
// name: CAUSE_CLASS becomes Q931_CAUSE_CLASS and Q931_CAUSE_CLASS_SIZE.
#define T(table, value) Q931_TEXT(Q931_##table, value)

const char* B(std::uint32_t value, int n) {
    return BitString(value, n);
}

/* Coded line of a one-bit field with two fixed texts. */
void Bit(std::uint8_t octet, std::uint8_t mask, const char* set, const char* clear) {
    // The text is passed as an argument, so a percent sign in it would not be taken as a
    // conversion.
    CodedLine("%s", octet & mask ? set : clear);
}

/* The closing dump: `label` (formatted with W blanks and the octet number,
   or with W+1 blanks where the label holds its one-digit number) and the
   remaining octets in hex or as characters. */
enum class Dump { hex, characters };
enum class Number { byOctet, inLabel };
// Writes nothing when no octets are left, so decoders can end with it unconditionally and a
// "Content Error" line appears only for real leftovers. The label must match the number mode: %s
// and %2d for byOctet, a single %s for inLabel.
void Closing(Octets& o, const char* label, Dump as = Dump::hex, Number number = Number::byOctet) {
    if (!More(o)) {
        return;
    }
    LineText t;
    TextClear(t);
    if (number == Number::inLabel) {
        TextFormat(t, label, Indent(1));
    } else {
        TextFormat(t, label, Indent(), o.number);
    }
    if (as == Dump::characters) {
        CharContentLine(t, o.p + o.i, o.n - o.i);
    } else {
        HexContentLines(t, o.p + o.i, o.n - o.i);
    }
    // Marks the contents as used up, so a later More on the same reader is false.
    o.i = o.n;
}

// Returns the whole octet with bit 8 still in place, because callers test 0x80 to learn whether
// the group goes on and mask it out of the fields themselves. The number is saved first since Take
// already moves it to the next octet.
std::uint8_t TakeWithExtension(Octets& o) {
    const int number = o.number;
    const std::uint8_t octet = Take(o);
    ExtensionBitLine(octet, number);
    return octet;
}

// The field is the two bits below the extension bit: 0xE0 gives 3 and is pictured as 11.
void CodingStandard(std::uint8_t o) {
    CodedLine("-%s-----  Coding Standard     : %s", B(o >> 5 & 3, 2),
              T(CODING_STANDARD, o >> 5 & 3));
}

/* Octet 3 of the cause and the progress indicator. */
void CodingAndLocation(std::uint8_t o) {
    CodingStandard(o);
    CodedLine("---%1d----  Spare               :", o >> 4 & 1);
    CodedLine("----%s  Location            : %s", B(o & 0x0F, 4), T(LOCATION, o & 0x0F));
}

/* ---- Bearer capability and low layer compatibility ------------------------ */

/* The one-bit fields of octet 5b: their two texts, and where the low layer
   compatibility's label is one blank shorter, its own two. */
struct BitTexts {
    std::uint8_t mask;
    const char* set;
    const char* clear;
    // Null where both elements share the wording. Layer1Octets tests this pointer alone, so a row
    // has to give both llc texts or neither.
    const char* llcSet;
    const char* llcClear;
};

// Covers bits 0x10 to 0x02 in the order they are printed. Layer1Octets writes the two bits above
// them as the intermediate rate and the lowest bit as spare.
constexpr BitTexts V110_OCTET_5B[] = {
    {0x10, "---1----  NIC on Transmission : Required to send data w/ NIC",
     "---0----  NIC on Transmission : Not required to send data w/ NIC", nullptr, nullptr},
    {0x08, "----1---  NIC on Reception    : Can accept data w/ NIC",
     "----0---  NIC on Reception    : Can not accept data w/ NIC",
     "----1---  NIC on Reception   : Can accept data w/ NIC",
     "----0---  NIC on Reception   : Can not accept data w/ NIC"},
    {0x04, "-----1--  Flow Control on Tx  : Req. to send data w/ flow ctrl.",
     "-----0--  Flow Control on Tx  : Not req. to send data w/ flow ctrl.", nullptr, nullptr},
    {0x02, "------1-  Flow Control on Rx  : Can accept data w/ flow control",
     "------0-  Flow Control on Rx  : Can not accept data w/ flow control", nullptr, nullptr},
};

// Here all six bits between the extension bit and the spare bit are flags, so no intermediate rate
// is printed for this protocol.
constexpr BitTexts V120_OCTET_5B[] = {
    {0x40, "-1------  Header/No Header    : Header included",
     "-0------  Header/No Header    : Header not included",
     "-1------  Header/No Header   : Header included",
     "-0------  Header/No Header   : Header not included"},
    {0x20, "--1-----  Multi-frame support : Multiple frame support",
     "--0-----  Multi-frame support : Multiple frame not support", nullptr, nullptr},
    {0x10, "---1----  Mode of Operation   : Protocol sensitive mode",
     "---0----  Mode of Operation   : Bit transparent mode", nullptr, nullptr},
    {0x08, "----1---  LLI negotiation     : Full protocol negotiation",
     "----0---  LLI negotiation     : Default, LLI = 256 only",
     "----1---  LLI negotiation    : Full protocol negotiation",
     "----0---  LLI negotiation    : Default, LLI = 256 only"},
    {0x04, "-----1--  Assignor/Assignee   : Message orig. is Assignor only",
     "-----0--  Assignor/Assignee   : Message orig. is Default assignee", nullptr, nullptr},
    {0x02, "------1-  In-/Out-Band Negot. : Neg. is done w/ logical link zero",
     "------0-  In-/Out-Band Negot. : Neg. is done w/ USER INFO msg.", nullptr, nullptr},
};

// Gives the two tables, of four and six rows, one common type, so that a conditional expression
// can choose between them and a range-for can walk the result.
struct BitTextSpan {
    const BitTexts* first;
    const BitTexts* last;
    const BitTexts* begin() const { return first; }
    const BitTexts* end() const { return last; }
};
// Takes the row count from the array's type, so adding a row needs no other change. The span only
// points at the table and does not own it.
template <std::size_t N> BitTextSpan Span(const BitTexts (&rows)[N]) {
    return {rows, rows + N};
}

// Decodes octet 5 and its chain 5a to 5d. Each step goes on only if the octet just read has bit 8
// clear and the contents hold another one. For example 0x21 is protocol 1 with 5a to follow, while
// 0xA3 is protocol 3 and ends the chain at once.
void Layer1Octets(Octets& o, bool llc) {
    const std::uint8_t l1 = TakeWithExtension(o);
    const int protocol = l1 & 0x1F;
    // The layer bits can be fixed text because the caller has already seen 01 in this octet.
    CodedLine("-01-----  Layer Ident.        : User Info Layer 1 Protocol");
    CodedLine("---%s  L.1 Protocol Ident. : %s", B(protocol, 5), T(LAYER_1_PROTOCOL, protocol));
    if (l1 & 0x80 || !More(o)) {
        return;
    }
    const std::uint8_t a = TakeWithExtension(o); /* 5a */
    Bit(a, 0x40, "-1------  Synch/Asynch        : Asynchronous",
        "-0------  Synch/Asynch        : Synchronous");
    Bit(a, 0x20, "--1-----  Negotiation         : In-band negotiation possible",
        "--0-----  Negotiation         : In-band negotiation not possible");
    CodedLine("---%s  User Rate           : %s", B(a & 0x1F, 5), T(USER_RATE, a & 0x1F));
    if (a & 0x80 || !More(o)) {
        return;
    }
    // Octet 5b is read only for the two protocols that have a table for it. For others the same
    // octet is decoded as 5c, so this test decides the meaning of everything after 5a.
    if (protocol == 1 || protocol == 8) {
        const std::uint8_t b = TakeWithExtension(o); /* 5b */
        if (protocol == 1) {
            CodedLine("-%s-----  Intermediate Rate   : %s", B(b >> 5 & 3, 2),
                      T(INTERMEDIATE_RATE, b >> 5 & 3));
        }
        for (const BitTexts& bit : protocol == 1 ? Span(V110_OCTET_5B) : Span(V120_OCTET_5B)) {
            // The shorter label is used only for low layer compatibility, and only in rows that
            // provide one.
            const bool shorter = llc && bit.llcSet != nullptr;
            Bit(b, bit.mask, shorter ? bit.llcSet : bit.set, shorter ? bit.llcClear : bit.clear);
        }
        CodedLine("-------%1d  Spare               :", b & 1);
        if (b & 0x80 || !More(o)) {
            return;
        }
    }
    /* 5c; for a layer-1 protocol without a 5b it follows 5a directly. */
    const std::uint8_t c = TakeWithExtension(o);
    CodedLine("-%s-----  Number of Stop Bits : %s", B(c >> 5 & 3, 2), T(STOP_BITS, c >> 5 & 3));
    CodedLine("---%s---  Number of Data Bits : %s", B(c >> 3 & 3, 2), T(DATA_BITS, c >> 3 & 3));
    CodedLine("-----%s  Parity              : %s", B(c & 7, 3), T(PARITY, c & 7));
    if (c & 0x80 || !More(o)) {
        return;
    }
    const std::uint8_t d = TakeWithExtension(o); /* 5d */
    Bit(d, 0x40, "-1------  Duplex Mode         : Full duplex",
        "-0------  Duplex Mode         : Half duplex");
    const int modem = d & 0x3F;
    // The field has six bits, but only the lower half of its range is looked up. From 32 on the
    // code is shown as reserved for national use.
    if (modem < 32) {
        CodedLine("--%s  Modem Type          : %s", B(modem, 6), T(MODEM_TYPE, modem));
    } else {
        CodedLine("--%s  Modem Type          : Reserved for national use", B(modem, 6));
    }
}

// Serves both elements because their octets 3 to 7 share one layout. The llc flag admits the
// additional octets 3a, 6a and 7a and selects some label variants. At least one contents octet
// must be stored, as octet 3 is taken without a check.
void DecodeCapability(const Element& e, bool llc) {
    Octets o{e.ie + 2, e.stored, 0, 3};
    const std::uint8_t o3 = TakeWithExtension(o);
    CodingStandard(o3);
    CodedLine("---%s  Info. trans. cap.   : %s", B(o3 & 0x1F, 5),
              T(INFORMATION_TRANSFER_CAPABILITY, o3 & 0x1F));
    // Without llc, the octet after octet 3 is read as octet 4 whatever the extension bit of octet
    // 3 says.
    if (llc && !(o3 & 0x80) && More(o)) {
        const std::uint8_t a = TakeWithExtension(o); /* 3a */
        Bit(a, 0x40, "-1------  Negotiation Ind.   : Out-band neg. possible",
            "-0------  Negotiation Ind.   : Out-band neg. not possible");
        CodedLine("--%s  Spare               :", B(a & 0x3F, 6));
    }
    if (!More(o)) {
        return;
    }
    const std::uint8_t o4 = TakeWithExtension(o);
    CodedLine("-%s-----  Transfer Mode       : %s", B(o4 >> 5 & 3, 2),
              T(TRANSFER_MODE, o4 >> 5 & 3));
    CodedLine("---%s  Info. transfer rate : %s", B(o4 & 0x1F, 5),
              T(INFORMATION_TRANSFER_RATE, o4 & 0x1F));
    // Octets 4a and 4b are nested: 4b can appear only if 4a was present and also had its extension
    // bit clear.
    if (!(o4 & 0x80) && More(o)) {
        const std::uint8_t a = TakeWithExtension(o); /* 4a */
        CodedLine("-%s----  Structure           : %s", B(a >> 4 & 7, 3), T(STRUCTURE, a >> 4 & 7));
        CodedLine("----%s--  Configuration       : %s", B(a >> 2 & 3, 2),
                  T(CONFIGURATION, a >> 2 & 3));
        CodedLine("------%s  Establishment       : %s", B(a & 3, 2), T(ESTABLISHMENT, a & 3));
        if (!(a & 0x80) && More(o)) {
            const std::uint8_t b = TakeWithExtension(o); /* 4b */
            CodedLine("-%s-----  Symmetry            : %s", B(b >> 5 & 3, 2),
                      T(SYMMETRY, b >> 5 & 3));
            CodedLine("---%s  Info. transfer rate : %s", B(b & 0x1F, 5),
                      T(INFORMATION_TRANSFER_RATE, b & 0x1F));
        }
    }
    // The lowest layer still acceptable. Layers may be left out but not repeated or put in
    // reverse: after layer 1 stage is 2, a layer 3 octet then raises it to 4, and a layer 2 octet
    // after that ends the loop.
    int stage = 1;
    while (More(o)) {
        // Looks at the layer bits without taking the octet, so that one which does not fit is
        // still there for the closing dump.
        const int layer = o.p[o.i] >> 5 & 3;
        if (layer == 1 && stage <= 1) {
            Layer1Octets(o, llc);
            stage = 2;
        } else if (layer == 2 && stage <= 2) {
            const std::uint8_t l2 = TakeWithExtension(o);
            CodedLine("-10-----  Layer Ident.        : User Info Layer 2 Protocol");
            CodedLine("---%s  L.2 Protocol Ident. : %s", B(l2 & 0x1F, 5),
                      T(LAYER_2_PROTOCOL, l2 & 0x1F));
            // The optional second octet is taken here so that the loop does not mistake its bits
            // 0x60 for another layer identifier.
            if (llc && !(l2 & 0x80) && More(o)) {
                const std::uint8_t a = TakeWithExtension(o); /* 6a */
                CodedLine("-%s  Op. L.2 Prot. Info. : User specified", B(a & 0x7F, 7));
            }
            stage = 3;
        } else if (layer == 3 && stage <= 3) {
            const std::uint8_t l3 = TakeWithExtension(o);
            CodedLine(llc ? "-11-----  Layer Ident.        : User Info Layer 3 Protocol"
                          : "-11-----  Layer Ident.      : User Info Layer 3 Protocol");
            CodedLine("---%s  L.3 Protocol Ident. : %s", B(l3 & 0x1F, 5),
                      T(LAYER_3_PROTOCOL, l3 & 0x1F));
            if (llc && !(l3 & 0x80) && More(o)) {
                const std::uint8_t a = TakeWithExtension(o); /* 7a */
                CodedLine("-%s  Op. L.3 Prot. Info. : User specified", B(a & 0x7F, 7));
            }
            stage = 4;
        } else {
            // Layer bits 00 end up here as well, since no branch accepts them. Every branch above
            // takes at least one octet, so the loop cannot stall.
            break;
        }
    }
    Closing(o, "%s%2d    ********  Content Error       : ");
}

/* ---- The other field decoders ----------------------------------------------- */

void DecodeAdviceOfCharge(Octets& o) {
    const std::uint8_t a = TakeWithExtension(o);
    CodedLine("-%s----  Spare               :", B(a >> 4 & 7, 3));
    CodedLine("----%s  Information Type    : %s", B(a & 0x0F, 4),
              T(CHARGING_INFORMATION_TYPE, a & 0x0F));
    Closing(o, "%s%2d    ********  Charge Expression   : ", Dump::characters);
}

void DecodeGeneralNotification(Octets& o) {
    const std::uint8_t a = TakeWithExtension(o);
    const int type = a & 0x0F;
    CodedLine("-%s----  Spare               :", B(a >> 4 & 7, 3));
    CodedLine("----%s  Notification Type   : %s", B(type, 4), T(NOTIFICATION_TYPE, type));
    if (!More(o)) {
        return;
    }
    const std::uint8_t b = TakeWithExtension(o);
    /* No notification identifier has a name: every entry of the four
       tables is empty. */
    CodedLine(type >= 4 ? "-%s  Notification Ident. : Reserved"
                        : "-%s  Notification Ident. : Reversed",
              B(b & 0x7F, 7));
    // Every further octet gets its own line with its own number. Its bit 8 is masked out, so the
    // eight-digit picture starts with 0.
    while (More(o)) {
        const int number = o.number;
        const std::uint8_t c = Take(o);
        IndentedLine(0, "%2d    %s  Extra Noti. Info.   : Reserved", number, B(c & 0x7F, 8));
    }
}

// Octet 3a, the recommendation, is present only when octet 3 has bit 8 clear. The cause octet
// follows either way, and octets after it are dumped as diagnostic.
void DecodeCause(Octets& o) {
    const std::uint8_t a = TakeWithExtension(o);
    CodingAndLocation(a);
    if (!(a & 0x80) && More(o)) {
        const std::uint8_t r = TakeWithExtension(o); /* 3a */
        const int recommendation = r & 0x7F;
        const char* name = recommendation == 0   ? "Q.931"
                           : recommendation == 3 ? "X.21"
                           : recommendation == 4 ? "X.25"
                                                 : "Unknown";
        CodedLine("-%s  Recommendation      : %s", B(recommendation, 7), name);
    }
    if (!More(o)) {
        return;
    }
    const std::uint8_t c = TakeWithExtension(o);
    CodedLine("-%s----  Cause Class         : %s", B(c >> 4 & 7, 3), T(CAUSE_CLASS, c >> 4 & 7));
    // The picture shows the low four bits, but the lookup uses all seven, because the meaning
    // depends on class and value together. For 0x90 the class is 1, the picture 0000 and the code
    // looked up 16.
    CodedLine("----%s  Cause Value         : %s", B(c & 0x0F, 4), T(CAUSE_VALUE, c & 0x7F));
    Closing(o, "%s%2d    ********  Diagnostic          : ");
}

void DecodeCallState(Octets& o) {
    // This octet has no extension bit. The coding standard sits in the top two bits, which is why
    // Take and a shift by 6 are used instead of TakeWithExtension and CodingStandard. An octet
    // 0x0A is standard 0 and state 10.
    const std::uint8_t a = Take(o);
    IndentedLine(1, "3    %s------  Coding Standard     : %s", B(a >> 6 & 3, 2),
                 T(CODING_STANDARD, a >> 6 & 3));
    const int state = a & 0x3F;
    // Six bits allow values up to 63, but only those below 32 are looked up in the table.
    if (state < 32) {
        CodedLine("--%s  Call State Value    : %s", B(state, 6), T(CALL_STATE, state));
    } else {
        CodedLine("--%s  Call State Value    : Reserved", B(state, 6));
    }
    Closing(o, "%s4    ********  Content Error       : ", Dump::hex, Number::inLabel);
}

void DecodeChannelIdentification(Octets& o) {
    const std::uint8_t a = TakeWithExtension(o);
    Bit(a, 0x40, "-1------  Interface Ident.    : Explicitly identified",
        "-0------  Interface Ident.    : Implicitly identified");
    Bit(a, 0x20, "--1-----  Interface Type      : Other interface",
        "--0-----  Interface Type      : Basic interface");
    CodedLine("---%1d----  Spare               :", a >> 4 & 1);
    Bit(a, 0x08, "----1---  Preferred/Exclusive : Exclusive",
        "----0---  Preferred/Exclusive : Preferred");
    Bit(a, 0x04, "-----1--  D-channel Indicator : D-channel",
        "-----0--  D-channel Indicator : Not D-channel");
    CodedLine("------%s  Info. Channel Sel.  : %s", B(a & 3, 2), T(CHANNEL_SELECTION, a & 3));
    if (!(a & 0x40) || !More(o)) {
        return;
    }
    const std::uint8_t b = TakeWithExtension(o);
    CodedLine("-%s  Interface Ident.    : %-3d", B(b & 0x7F, 7), b & 0x7F);
    if (!(a & 0x20) || (b & 0x80) || !More(o)) {
        return;
    }
    const std::uint8_t c = TakeWithExtension(o);
    CodingStandard(c);
    Bit(c, 0x10, "---1----  Number/Map          : Channel is indicated by the slot map",
        "---0----  Number/Map          : Channel is indicated by the number");
    CodedLine("----%s  Channel/Map Type    : %s", B(c & 0x0F, 4), T(CHANNEL_TYPE, c & 0x0F));
    if (c & 0x10) {
        if (More(o)) {
            // Saved in a statement of its own: Take changes o.number, and the order in which
            // function arguments are evaluated is not fixed.
            const int number = o.number;
            IndentedLine(0, "%2d    ********  Slot Map            : %d", number, Take(o));
        }
        return;
    }
    for (int k = 6; More(o); k += 2) {
        const std::uint8_t d = Take(o);
        ExtensionBitLine(d, k);
        IndentedLine(0, "%2d    ********  Channel Number      : %d", k + 1, d & 0x7F);
    }
}

void DecodeProgressIndicator(Octets& o) {
    CodingAndLocation(TakeWithExtension(o));
    if (!More(o)) {
        return;
    }
    // The extension line is written as part of taking the octet; the mask then leaves the
    // seven-bit description. Values above 8 are printed as reserved without a table lookup.
    const int d = TakeWithExtension(o) & 0x7F;
    if (d <= 8) {
        CodedLine("-%s  Progress Descrip.   : %s", B(d, 7), T(PROGRESS_DESCRIPTION, d));
    } else {
        CodedLine("-%s  Progress Descrip.   : Reserved", B(d, 7));
    }
}

void DecodeNotification(Octets& o) {
    const int d = TakeWithExtension(o) & 0x7F;
    CodedLine("-%s  Noti. Description   : %s", B(d, 7), T(NOTIFICATION_DESCRIPTION, d));
    // The description is the last octet expected, so anything behind it is reported as a content
    // error.
    Closing(o, "%s%2d    ********  Content Error       : ");
}

void DecodeDateTime(Octets& o) {
    static const char* const LABELS[] = {"Year                ", "Month               ",
                                         "Day                 ", "Hour                ",
                                         "Minute              "};
    // Prints one octet per label and stops early if the contents are shorter. Five labels take the
    // octet numbers from 3 to 7, so one digit is always enough for the "%d" after W+1 blanks.
    for (int i = 0; i < 5 && More(o); ++i) {
        const int number = o.number;
        // The octet is printed as a plain binary value with at least two digits: 0x09 appears as
        // 09 and 0x17 as 23.
        IndentedLine(1, "%d    ********  %s: %.2d", number, LABELS[i], Take(o));
    }
}

void DecodeDisplayText(Octets& o) {
    const int d = TakeWithExtension(o) & 0x7F;
    CodedLine("-%s  Display Type        : %s", B(d, 7), T(DISPLAY_TYPE, d));
    // The text behind the display type is dumped in hex, the default of Closing, not as
    // characters.
    Closing(o, "%s%2d    ********  Content             : ");
}

void DecodeSignal(Octets& o) {
    // The whole octet is the value and has no extension bit, so no extension line is written and
    // all eight bits are looked up.
    const std::uint8_t s = Take(o);
    IndentedLine(1, "3    %s  Signal Value        : %s", B(s, 8), T(SIGNAL, s));
}

void DecodeSwitchhook(Octets& o) {
    const std::uint8_t s = Take(o);
    // The upper seven bits are shown as spare and the lowest bit is the switchhook state. "%2d"
    // with 3 lands in the same column as a one-digit number after W+1 blanks.
    IndentedLine(0, "%2d    %s-  Spare               :", 3, B(s >> 1, 7));
    Bit(s, 0x01, "-------1  Switchhook Value    : Off-hook",
        "-------0  Switchhook Value    : On-hook");
}

void DecodeEndpointIdentifier(Octets& o) {
    const int usid = TakeWithExtension(o) & 0x7F;
    CodedLine("-%s  User Service Ident. : %d", B(usid, 7), usid);
    if (!More(o)) {
        return;
    }
    // Two bits and five bits below the extension bit: 0xA3 gives 1 for the first field and
    // terminal 3 for the second.
    const std::uint8_t b = TakeWithExtension(o);
    CodedLine("-%s-----  Interprefer         : %d", B(b >> 5 & 3, 2), b >> 5 & 3);
    CodedLine("---%s  Terminal Ident.     : %d", B(b & 0x1F, 5), b & 0x1F);
    Closing(o, "%s%2d    ********  Content Error       : ");
}

// Common first octet of the calling, connected and called number. An octet 0x21 is type 2 and plan
// 1, and its clear bit 8 announces octet 3a where the element has one.
void TypeAndPlan(std::uint8_t a) {
    CodedLine("-%s----  Type of Number      : %s", B(a >> 4 & 7, 3), T(TYPE_OF_NUMBER, a >> 4 & 7));
    CodedLine("----%s  Numbering Plan Id.  : %s", B(a & 0x0F, 4), T(NUMBERING_PLAN, a & 0x0F));
}

// Octet 3a with presentation and screening is read only if octet 3 has bit 8 clear; otherwise the
// digits start at once. Closing numbers them by the reader, so they begin at octet 4 or 5
// accordingly. The connected flag changes just one label.
void DecodeNumber(Octets& o, bool connected) {
    const std::uint8_t a = TakeWithExtension(o);
    TypeAndPlan(a);
    if (!(a & 0x80) && More(o)) {
        const std::uint8_t b = TakeWithExtension(o);
        CodedLine("-%s-----  Presentation Ind.   : %s", B(b >> 5 & 3, 2),
                  T(PRESENTATION, b >> 5 & 3));
        CodedLine(connected ? "---%s--  Spare            :" : "---%s--  Spare               :",
                  B(b >> 2 & 7, 3));
        CodedLine("------%s  Screening Indicator : %s", B(b & 3, 2), T(SCREENING, b & 3));
    }
    Closing(o, "%s%2d    ********  Number Digits       : ", Dump::characters);
}

// Has no octet 3a: everything after the first octet is digits, whatever its extension bit says.
// That is why the octet number 4 can stand in the label.
void DecodeCalledNumber(Octets& o) {
    TypeAndPlan(TakeWithExtension(o));
    Closing(o, "%s4    ********  Number Digits       : ", Dump::characters, Number::inLabel);
}

// Tells the three elements apart for the differences in DecodeSubaddress: the spare label and
// whether an AFI octet is split off.
enum class Subaddress { calling, called, connected };

void DecodeSubaddress(Octets& o, Subaddress which) {
    const std::uint8_t a = TakeWithExtension(o);
    const int type = a >> 4 & 7;
    CodedLine("-%s----  Type of Subaddress  : %s", B(type, 3), T(TYPE_OF_SUBADDRESS, type));
    Bit(a, 0x08, "----1---  Odd/Even Indicator  : Odd number or address signals",
        "----0---  Odd/Even Indicator  : Even number or address signals");
    CodedLine(which == Subaddress::called ? "-----%s  Spare            :"
                                          : "-----%s  Spare               :",
              B(a & 7, 3));
    // For type 0 the first information octet is the AFI and is shown in hex on its own line,
    // leaving the dump to start at octet 5. For the connected subaddress and for other types it
    // stays part of the character dump.
    if (which != Subaddress::connected && type == 0 && More(o)) {
        const int number = o.number;
        IndentedLine(0, "%2d    ********  AFI Code            : %2xH", number, Take(o));
    }
    Closing(o, "%s%2d    ********  Subaddress Info.    : ", Dump::characters);
}

// The class is the low three bits and the four bits above it are shown as spare: 0x87 gives spare
// 0000 and class 7.
void DecodeRestartIndicator(Octets& o) {
    const std::uint8_t a = TakeWithExtension(o);
    CodedLine("-%s---  Spare               :", B(a >> 3 & 0x0F, 4));
    CodedLine("-----%s  Class               : %s", B(a & 7, 3), T(RESTART_CLASS, a & 7));
    Closing(o, "%s%2d    ********  Content             : ");
}

void DecodeHighLayerCompatibility(Octets& o) {
    const std::uint8_t a = TakeWithExtension(o);
    CodedLine("-%s-----  Coding standard     : %s", B(a >> 5 & 3, 2),
              T(CODING_STANDARD, a >> 5 & 3));
    // With 0x91 the coding standard is 0, the interpretation 4 and the presentation method 1, the
    // one combination of the last two that gets named texts; other values print as reserved.
    const int interpretation = a >> 2 & 7;
    CodedLine(interpretation == 4 ? "---%s--  Interpretation      : First HLC Id. to be used"
                                  : "---%s--  Interpretation      : Reserved",
              B(interpretation, 3));
    CodedLine((a & 3) == 1 ? "------%s  Presentation method : High layer protocol profile"
                           : "------%s  Presentation method : Reserved",
              B(a & 3, 2));
    if (!More(o)) {
        return;
    }
    const std::uint8_t b = TakeWithExtension(o);
    CodedLine("-%s  HL characteristics  : %s", B(b & 0x7F, 7),
              T(HIGH_LAYER_CHARACTERISTICS, b & 0x7F));
    // The extended identification is taken only when the characteristics octet has bit 8 clear.
    // Octets after it are not written.
    if (!(b & 0x80) && More(o)) {
        const std::uint8_t c = TakeWithExtension(o);
        CodedLine("-%s  Ext. HLC ident.     : %s", B(c & 0x7F, 7),
                  T(EXTENDED_HIGH_LAYER_CHARACTERISTICS, c & 0x7F));
    }
}

// Single codes are matched first and then the ranges. Whatever neither covers, such as 0x05, 0x09
// or 0xFF, falls through to "Reserved", so the result is never null.
const char* UserProtocolName(std::uint8_t pd) {
    switch (pd) {
    case 0x00:
        return "User-specific protocol";
    case 0x01:
        return "OSI high layer protocol";
    case 0x02:
        return "X.244";
    case 0x03:
        return "System mgmt. convergence function";
    case 0x04:
        return "IA5 characters";
    case 0x07:
        return "CCITT V.120 rate adaption";
    case 0x08:
        return "Q.931 call control messages";
    default:
        break;
    }
    if (pd >= 0x10 && pd <= 0x3F) {
        return "Reserved for other network layer";
    }
    if (pd >= 0x40 && pd <= 0x47) {
        return "National use";
    }
    if (pd >= 0x48 && pd <= 0x4F) {
        return "Reserved for ETSI use";
    }
    if (pd >= 0x50 && pd <= 0xFE) {
        return "Reserved for other network layer";
    }
    return "Reserved";
}

void DecodeUserUser(Octets& o) {
    // The protocol discriminator is a full octet without an extension bit, so its code range
    // reaches 0xFF.
    const std::uint8_t pd = Take(o);
    IndentedLine(0, "%2d    %s  Protocol Descrimi.  : %s", 3, B(pd, 8), UserProtocolName(pd));
    // Only IA5 contents (0x04) are readable as characters; the information of every other protocol
    // is dumped in hex.
    Closing(o,
            "%s%2d    ********  User Information    : ", pd == 0x04 ? Dump::characters : Dump::hex);
}

/* ---- The table of decoders ------------------------------------------------------ */

enum class Kind : std::uint8_t { content, characters, fields };

// Kind decides which of the last two columns is used: content and characters rows need a label and
// leave fields null, fields rows need a function and leave the label null. DecodeElement follows
// these pointers without testing them.
struct ElementDecoder {
    std::uint8_t identifier;
    const char* name;
    Kind kind;
    // A content label takes the indentation and an octet number, a characters label the
    // indentation alone with the digit 3 already in it. Mixing the two forms would give the format
    // the wrong arguments.
    const char* label; /* content and characters kinds */
    void (*fields)(Octets&);
};

// Fills the function column for 0x04 and 0x7C and does no work. DecodeElement sends these
// identifiers to DecodeCapability before it would call through the table, because that decoder
// takes the Element and the llc flag.
void Bearer(Octets&) {}
// This and the following wrappers bind the second argument, since the table's function type has
// room for the reader only.
void NumberCalling(Octets& o) {
    DecodeNumber(o, false);
}
void NumberConnected(Octets& o) {
    DecodeNumber(o, true);
}
void SubCalling(Octets& o) {
    DecodeSubaddress(o, Subaddress::calling);
}
void SubCalled(Octets& o) {
    DecodeSubaddress(o, Subaddress::called);
}
void SubConnected(Octets& o) {
    DecodeSubaddress(o, Subaddress::connected);
}

// The first conversion is the indentation and the second the octet number, for which DecodeElement
// passes 3.
constexpr const char* CONTENT = "%s%2d    ********  Content             : ";

// Holds only identifiers below 0x80, because DecodeInformationElements handles octets with bit 8
// set as single-octet elements. The search takes the first match, so a second row with the same
// identifier would never be used. The order of the rows has no other effect.
constexpr ElementDecoder DECODERS[] = {
    {0x00, "Segmented message", Kind::content, CONTENT, nullptr},
    {0x01, "Advice of charge", Kind::fields, nullptr, DecodeAdviceOfCharge},
    {0x03, "Blocking channel identification", Kind::content, CONTENT, nullptr},
    {0x04, "Bearer capability", Kind::fields, nullptr, Bearer},
    {0x06, "General notification", Kind::fields, nullptr, DecodeGeneralNotification},
    {0x08, "Cause", Kind::fields, nullptr, DecodeCause},
    {0x0D, "Extended facility", Kind::content, CONTENT, nullptr},
    {0x10, "Call identity", Kind::characters, "%s3    ********  Call Identity       : ", nullptr},
    {0x14, "Call state", Kind::fields, nullptr, DecodeCallState},
    {0x18, "Channel identification", Kind::fields, nullptr, DecodeChannelIdentification},
    {0x1C, "Facility", Kind::content, CONTENT, nullptr},
    {0x1D, "Operator system access", Kind::content, CONTENT, nullptr},
    {0x1E, "Progress indicator", Kind::fields, nullptr, DecodeProgressIndicator},
    {0x20, "Network-specific facilities", Kind::content, CONTENT, nullptr},
    {0x21, "Association type", Kind::content, CONTENT, nullptr},
    {0x22, "Selected call appearance", Kind::content, CONTENT, nullptr},
    {0x23, "Originating call appearance", Kind::content, CONTENT, nullptr},
    {0x24, "Terminal capability", Kind::content, CONTENT, nullptr},
    {0x25, "Destination call appearance", Kind::content, CONTENT, nullptr},
    {0x26, "Endpoint identification", Kind::content, CONTENT, nullptr},
    {0x27, "Notification", Kind::fields, nullptr, DecodeNotification},
    {0x28, "Display", Kind::characters, "%s3    ********  Display Information : ", nullptr},
    {0x29, "Date/Time", Kind::fields, nullptr, DecodeDateTime},
    {0x2A, "Display text", Kind::fields, nullptr, DecodeDisplayText},
    {0x2C, "Keypad", Kind::characters, "%s3    ********  Keypad Information  : ", nullptr},
    {0x32, "Information request", Kind::content, "%s%2d    ********  Content     : ", nullptr},
    {0x34, "Signal", Kind::fields, nullptr, DecodeSignal},
    {0x36, "Switchhook", Kind::fields, nullptr, DecodeSwitchhook},
    {0x37, "Other call appearance", Kind::content, CONTENT, nullptr},
    {0x38, "Feature activation", Kind::content, CONTENT, nullptr},
    {0x39, "Feature indicator", Kind::content, CONTENT, nullptr},
    {0x3A, "Service profile identification", Kind::characters,
     "%s3    ********  SPID                : ", nullptr},
    {0x3B, "Endpoint identifier", Kind::fields, nullptr, DecodeEndpointIdentifier},
    {0x3C, "Display field", Kind::content, CONTENT, nullptr},
    {0x40, "Information rate", Kind::content, CONTENT, nullptr},
    {0x42, "End-to-end transit delay", Kind::content, CONTENT, nullptr},
    {0x43, "Transit delay selection and ind.", Kind::content, CONTENT, nullptr},
    {0x44, "Packet layer binary parameters", Kind::content, CONTENT, nullptr},
    {0x45, "Packet layer window size", Kind::content, CONTENT, nullptr},
    {0x46, "Packet size", Kind::content, CONTENT, nullptr},
    {0x47, "Closed user group", Kind::content, CONTENT, nullptr},
    {0x4A, "Reverse charging indication", Kind::content, CONTENT, nullptr},
    {0x4C, "Connected number", Kind::fields, nullptr, NumberConnected},
    {0x4D, "Connected subaddress", Kind::fields, nullptr, SubConnected},
    {0x6C, "Calling party number", Kind::fields, nullptr, NumberCalling},
    {0x6D, "Calling party subaddress", Kind::fields, nullptr, SubCalling},
    {0x70, "Called party number", Kind::fields, nullptr, DecodeCalledNumber},
    {0x71, "Called party subaddress", Kind::fields, nullptr, SubCalled},
    {0x74, "Redirecting number", Kind::content, CONTENT, nullptr},
    {0x75, "Redirecting subaddress", Kind::content, CONTENT, nullptr},
    {0x76, "Redirection number", Kind::content, CONTENT, nullptr},
    {0x78, "Transit network selection", Kind::content, CONTENT, nullptr},
    {0x79, "Restart indicator", Kind::fields, nullptr, DecodeRestartIndicator},
    {0x7A, "Management information", Kind::content, CONTENT, nullptr},
    {0x7B, "Call appearance", Kind::content, CONTENT, nullptr},
    {0x7C, "Low layer compatibility", Kind::fields, nullptr, Bearer},
    {0x7D, "High layer compatibility", Kind::fields, nullptr, DecodeHighLayerCompatibility},
    {0x7E, "User-user information", Kind::fields, nullptr, DecodeUserUser},
};

} // namespace

// Called with an element whose identifier and length octets are both in the frame. It does not
// move the frame's cursor; DecodeInformationElements does that afterwards from the length, however
// many octets a decoder has read.
void DecodeElement(const Element& e) {
    const std::uint8_t id = e.ie[0];
    const ElementDecoder* d = nullptr;
    for (const ElementDecoder& row : DECODERS) {
        if (row.identifier == id) {
            d = &row;
            break;
        }
    }
    if (d == nullptr) {
        DecodeUnknownElement(e);
        return;
    }
    IeNameLine(id, d->name);
    // The length was read from one octet, so the cast loses nothing.
    IeLengthLine(static_cast<std::uint8_t>(e.length));
    // An empty or wholly cut element ends after its name and length lines. The field decoders
    // depend on this test, since they take their first octet unchecked.
    if (e.length == 0 || e.stored <= 0) {
        return;
    }
    LineText t;
    TextClear(t);
    switch (d->kind) {
    case Kind::content:
        TextFormat(t, d->label, Indent(), 3);
        HexContentLines(t, e.ie + 2, e.stored);
        break;
    case Kind::characters:
        TextFormat(t, d->label, Indent(1));
        CharContentLine(t, e.ie + 2, e.stored);
        break;
    case Kind::fields:
        // The identifier also tells the two elements apart: 0x7C, low layer compatibility, passes
        // true for llc.
        if (id == 0x04 || id == 0x7C) {
            DecodeCapability(e, id == 0x7C);
        } else {
            // The reader starts behind the identifier and length, which count as octets 1 and 2,
            // so the first contents octet is number 3.
            Octets o{e.ie + 2, e.stored, 0, 3};
            d->fields(o);
        }
        break;
    }
}

} // namespace orva::logview
