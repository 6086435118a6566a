/* The D-channel decoder: one logged D-channel frame into the LAPD line,
   the XID parameters, the TEI management message of SAPI 63, or the Q.931
   message header and its elements. The frame's remaining octet count
   bounds every level: each reads an octet only after checking that the
   count still holds it, and a level that finds none ends the frame with
   the lines written so far. An element whose length octet runs past the
   stored octets is decoded as far as they go and marked. */
#include "dchannel.h"

#include <cstdarg>
#include <cstring>

#include "q931_tables.h"

namespace orva::logview {

// Line writers and element decoders in both source files read the colours from here. Together with
// the cursor, the bit-picture buffers and the kept texts it is unlocked state shared between
// calls, so only one frame may be decoded at a time.
FrameState frame{};

namespace {

constexpr std::uint8_t SAPI_CALL_CONTROL = 0;
constexpr std::uint8_t SAPI_PACKET = 16;
constexpr std::uint8_t SAPI_MANAGEMENT = 63;
constexpr std::uint8_t TEI_BROADCAST = 127;
constexpr std::uint8_t Q931_DISCRIMINATOR = 0x08;
constexpr std::uint8_t TEI_ENTITY = 0x0F;
constexpr std::uint8_t XID_GROUP_PARAMETER_NEGOTIATION = 0x80;

/* The octets of the frame not yet consumed. */
const std::uint8_t* cursor = nullptr;

// Tests without consuming. Remaining is signed and compared with n, so a count of zero fails for
// every n of 1 or more, and a caller can simply return.
bool Have(int n) {
    return frame.remaining >= n;
}
// Moves the cursor and the count together and does no check of its own. The caller must have
// established that n octets remain, otherwise the cursor leaves the frame and the count turns
// negative.
void Consume(int n) {
    cursor += n;
    frame.remaining -= n;
}

/* ---- LAPD ------------------------------------------------------------------ */

struct UnnumberedFrame {
    std::uint8_t control; /* with P/F clear */
    const char* name;
    // The leading blanks fill the name up to six columns, so the P/F field lines up: "UI" has four
    // blanks, "SABME" one.
    const char* pf;
};
// Searched by control octet after the P/F bit (0x10) is cleared, so one row serves both settings.
// A SABME with the bit set arrives as 0x7F and is found as 0x6F.
constexpr UnnumberedFrame UNNUMBERED[] = {
    {0x03, "UI", "    %c=%1d"}, {0x0F, "DM", "    %c=%1d"}, {0x43, "DISC", "  %c=%1d"},
    {0x63, "UA", "    %c=%1d"}, {0x6F, "SABME", " %c=%1d"}, {0x87, "FRMR", "  %c=%1d"},
    {0xAF, "XID", "   %c=%1d"},
};

// Walks a fixed sequence of fields. The parameter lengths found in the frame are printed like any
// other value and do not steer the walk; the octet counts in the table do. The first field that
// the frame cannot fill ends it.
void DecodeXid() {
    struct Parameter {
        const char* format;
        int octets;
    };
    static constexpr Parameter PARAMETERS[] = {
        {"%sFormat Identifier   : %-3d", 1}, {"%sGroup identifier    : %-3d", 1},
        {"%sGroup length        : %-3d", 2}, {"%sFrame size (Tx)     : %-3d", 1},
        {"%sParam. length       : %-3d", 1}, {"%sN201 value          : %-3d", 2},
        {"%sFrame size (Rx)     : %-3d", 1}, {"%sParam. length       : %-3d", 1},
        {"%sN201 value          : %-3d", 2}, {"%sWindow size (Tx)    : %-3d", 1},
        {"%sParam. length       : %-3d", 1}, {"%sK value             : %-3d", 1},
        {"%sRetrans. timer      : %-3d", 1}, {"%sParam. length       : %-3d", 1},
        {"%sT200 value          : %-3d", 1},
    };
    char text[FORMAT_OUTPUT_MAX];
    for (std::size_t i = 0; i < sizeof PARAMETERS / sizeof PARAMETERS[0]; ++i) {
        const Parameter& p = PARAMETERS[i];
        if (!Have(p.octets)) {
            return;
        }
        // Two-octet fields are stored high octet first: 0x01 0x04 gives 1 * 256 + 4 = 260.
        const int value = p.octets == 2 ? cursor[0] << 8 | cursor[1] : cursor[0];
        // Checked before Consume and before the line is written, so a different group leaves only
        // the format identifier line.
        if (i == 1 && value != XID_GROUP_PARAMETER_NEGOTIATION) {
            return;
        }
        Consume(p.octets);
        FormatStatic(text, p.format, Indent(), value);
        EmitLine(text, frame.body);
    }
}

// The label is itself a format with one %s for the indentation. The value is emitted as a separate
// segment so that it can have its own colour within the same line.
void LabelLine(const char* label, const char* value, COLORREF valueColour) {
    char text[FORMAT_OUTPUT_MAX];
    FormatStatic(text, label, Indent());
    Emit(text, frame.body);
    Emit(value, valueColour);
    EndLine();
}

void DecodeTeiManagement() {
    static const char* const MESSAGES[] = {
        "Unknown",         "Identity request",       "Identity assigned",
        "Identity denied", "Identity check request", "Identity check response",
        "Identity remove", "Identity verify"};
    char value[32];
    if (!Have(1)) {
        return;
    }
    // The rest of the layout holds for this entity only, so any other value gets one line and the
    // remaining octets stay undecoded.
    if (cursor[0] != TEI_ENTITY) {
        LabelLine("%sManagement entity ID: ", "Unknown", frame.body);
        return;
    }
    FormatStatic(value, "%-3d", cursor[0]);
    LabelLine("%sManagement entity ID: ", value, frame.body);
    Consume(1);
    if (!Have(2)) {
        return;
    }
    FormatStatic(value, "%-5u", cursor[0] << 8 | cursor[1]);
    LabelLine("%sReference number    : ", value, frame.body);
    Consume(2);
    if (!Have(1)) {
        return;
    }
    // The bound of 8 matches the number of texts and must grow with them, since the octet comes
    // straight from the frame and is used as the index.
    LabelLine("%sMessage type        : ", cursor[0] < 8 ? MESSAGES[cursor[0]] : "Unknown",
              frame.title);
    Consume(1);
    // Each octet left is taken as one more action indicator. The shift drops the lowest bit, so
    // 0xFF is shown as 127.
    while (Have(1)) {
        FormatStatic(value, "%-3d", cursor[0] >> 1);
        LabelLine("%sAction indicator    : ", value, frame.body);
        Consume(1);
    }
}

// Declared ahead because DecodeLayer3 calls it, while its definition needs the element line
// functions further down.
void DecodeQ931Message();

// Called only when at least one octet follows the LAPD header. TEI management needs both SAPI 63
// and the broadcast TEI 127.
void DecodeLayer3(std::uint8_t sapi, std::uint8_t tei) {
    if (sapi == SAPI_CALL_CONTROL) {
        DecodeQ931Message();
    } else if (sapi == SAPI_MANAGEMENT && tei == TEI_BROADCAST) {
        DecodeTeiManagement();
    }
    /* SAPI 16 (packet data) and every other SAPI or TEI: the LAPD line only */
    static_cast<void>(SAPI_PACKET);
}

} // namespace

/* ---- Element lines --------------------------------------------------------- */

const char* BitString(std::uint32_t value, int n) {
    // A ring of four buffers lets a result go straight into a format call without the caller
    // owning storage. Nine characters hold eight digits and the terminator, which is why n is
    // limited to 8 below.
    static char texts[4][9];
    static int next = 0;
    next = (next + 1) % 4;
    char* t = texts[next];
    if (n < 1) {
        n = 1;
    }
    if (n > 8) {
        n = 8;
    }
    for (int i = 0; i < n; ++i) {
        // Starts at bit n-1 and works down: value 5 with n = 3 gives "101". Higher bits of the
        // value are ignored.
        t[i] = (value >> (n - 1 - i)) & 1 ? '1' : '0';
    }
    t[n] = 0;
    return t;
}

namespace {

/* The lines that hang on one octet alone (an element's name and length
   lines, the extension bits) recur in every frame: the text of each value
   behind the indentation is formatted once and kept. */
constexpr std::size_t KEPT_TEXT = 64;
// The octet itself is the index, hence 256 entries. The indentation stays out of the text because
// it can differ from frame to frame.
struct KeptTexts {
    char text[256][KEPT_TEXT];
    std::uint8_t length[256]; /* 0: not formatted yet */
};
KeptTexts nameTexts, lengthTexts, extensionTexts;

/* The text of `key` in `kept`, formatted from `format` the first time;
   null when it does not fit an entry (the caller formats it itself). */
const char* Kept(KeptTexts& kept, std::uint8_t key, std::size_t& length, const char* format, ...) {
    // A text that is empty or too long is never recorded in length, so its slot stays at 0 and the
    // next call for the same key formats it again. For one table the key must determine the whole
    // text, because later calls ignore the format and its arguments.
    if (kept.length[key] == 0) {
        std::va_list args;
        va_start(args, format);
        const int n = FormatStaticInto(kept.text[key], KEPT_TEXT, format, args);
        va_end(args);
        if (n <= 0 || static_cast<std::size_t>(n) >= KEPT_TEXT - 1) {
            return nullptr;
        }
        kept.length[key] = static_cast<std::uint8_t>(n);
    }
    length = kept.length[key];
    return kept.text[key];
}

/* One segment: the record's indentation and `extra` blanks, then `text`. */
void EmitIndented(int extra, const char* text, std::size_t length, COLORREF colour) {
    // Room for the widest indentation with its extra blanks, followed by one kept text. No
    // terminator is written because EmitOf receives the length.
    char line[INDENT_MAX + 40 + KEPT_TEXT];
    const std::size_t blanks = static_cast<std::size_t>(output.indent + extra);
    std::memcpy(line, Indent(extra), blanks);
    std::memcpy(line + blanks, text, length);
    EmitOf(line, blanks + length, colour);
}

} // namespace

// The element name is not part of the kept text. It is emitted separately in the title colour,
// which also leaves the kept part dependent on the identifier alone.
void IeNameLine(std::uint8_t identifier, const char* name) {
    static constexpr const char* FORMAT = "1    %s  INFORMATION ELEMENT : ";
    std::size_t length = 0;
    if (const char* kept = Kept(nameTexts, identifier, length, FORMAT, BitString(identifier, 8))) {
        EmitIndented(1, kept, length, frame.body);
    } else {
        char text[FORMAT_OUTPUT_MAX];
        const int n = FormatStatic(text, "%s1    %s  INFORMATION ELEMENT : ", Indent(1),
                                   BitString(identifier, 8));
        EmitOf(text, static_cast<std::size_t>(n), frame.body);
    }
    Emit(name, frame.title);
    EndLine();
}

// Writes the length octet as the frame gives it, even when fewer contents octets are stored;
// DecodeInformationElements reports that difference after the element.
void IeLengthLine(std::uint8_t length) {
    static constexpr const char* FORMAT = "2    %s  IE Length           : %-4d Octets";
    std::size_t n = 0;
    if (const char* kept = Kept(lengthTexts, length, n, FORMAT, BitString(length, 8), length)) {
        EmitIndented(1, kept, n, frame.body);
        EndLine();
    } else {
        IndentedLine(1, FORMAT, BitString(length, 8), length);
    }
}

int ExtensionBitLine(std::uint8_t octet, int octetNumber) {
    const char* format = octet & 0x80 ? "%2d    1-------  Extension Bit       : Not Continued"
                                      : "%2d    0-------  Extension Bit       : Continued";
    std::size_t n = 0;
    const char* kept = nullptr;
    // Below 128 the number and the extension bit fit one 8-bit key. Octet 3 with bit 8 set gives 3
    // * 2 + 1 = 7, and the largest key is 127 * 2 + 1 = 255. Other numbers are formatted each
    // time.
    if (octetNumber >= 0 && octetNumber < 128) {
        const auto key = static_cast<std::uint8_t>(octetNumber << 1 | octet >> 7);
        kept = Kept(extensionTexts, key, n, format, octetNumber);
    }
    if (kept != nullptr) {
        EmitIndented(0, kept, n, frame.body);
        EndLine();
    } else {
        IndentedLine(0, format, octetNumber);
    }
    return octet >> 7;
}

void CodedLine(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    // The six columns are the two of the octet number and the four blanks after it, so a field
    // line's bit picture stands under that of its octet's extension line.
    EmitFormattedV(frame.body, output.indent + 6, format, args);
    va_end(args);
    EndLine();
}

void IndentedLine(int extra, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    EmitFormattedV(frame.body, output.indent + extra, format, args);
    va_end(args);
    EndLine();
}

// Size bounds the code range and rows counts the stored entries, so a table may have gaps. A code
// beyond the range, a gap and an entry with an empty name give the same text, and the result is
// never null.
const char* TableText(const CodeName* table, std::size_t rows, std::uint32_t size,
                      std::uint32_t value) {
    if (value >= size) {
        return "Reversed";
    }
    for (std::size_t i = 0; i < rows; ++i) {
        if (table[i].value == value) {
            return table[i].name[0] != 0 ? table[i].name : "Reversed";
        }
    }
    return "Reversed";
}

void HexContentLines(LineText& text, const std::uint8_t* octets, int count) {
    for (int i = 0; i < count; ++i) {
        TextFormat(text, "%.2X ", octets[i]);
        // A line is flushed after ten octets or after the last one. Twelve octets give lines of
        // ten and two; exactly ten give a single line with no empty one behind it.
        if ((i + 1) % 10 == 0 || i + 1 == count) {
            EmitLine(text.text, frame.body);
            TextClear(text);
            if (i + 1 < count) {
                // Puts continuation octets under the first one: 1 blank, 1 digit, 4 blanks, 8
                // bits, 2 blanks, 20 label characters and ": " make 38 columns after the
                // indentation.
                const char* indent = Indent(38);
                TextAppend(text, indent, std::strlen(indent));
            }
        }
    }
    // Without octets the loop emits nothing, so the label is written here on its own.
    if (count <= 0) {
        EmitLine(text.text, frame.body);
    }
}

void CharContentLine(LineText& text, const std::uint8_t* octets, int count) {
    for (int i = 0; i < count; ++i) {
        /* A control octet would forge or cut lines in a saved log. */
        const char c = octets[i] < 0x20 || octets[i] == 0x7F ? '.' : static_cast<char>(octets[i]);
        TextAppend(text, &c, 1);
    }
    EmitLine(text.text, frame.body);
}

void DecodeUnknownElement(const Element& e) {
    IeNameLine(e.ie[0], "Unknown");
    IeLengthLine(static_cast<std::uint8_t>(e.length));
    // The contents begin after the identifier and length octets. Only the stored count is dumped,
    // since the length octet may claim more than the frame holds.
    if (e.length != 0 && e.stored > 0) {
        LineText t;
        TextClear(t);
        TextFormat(t, "%s3    ********  Content             : ", Indent(1));
        HexContentLines(t, e.ie + 2, e.stored);
    }
}

namespace {

// Reached only for octets with bit 8 set, so the high half is 8 to 15. An octet of the 0xA group
// other than 0xA0 and 0xA1 leaves the name null and writes no line.
void SingleOctetElement(std::uint8_t octet) {
    const int high = octet >> 4;
    const char* name = nullptr;
    switch (high) {
    case 0x8:
        name = "Reserved";
        break;
    case 0xA:
        name = octet == 0xA0 ? "More data" : octet == 0xA1 ? "Sending complete" : nullptr;
        break;
    case 0xB:
        name = "Congestion level";
        break;
    case 0xD:
        name = "Repeat indicator";
        break;
    case 0x9: {
        char text[FORMAT_OUTPUT_MAX];
        FormatStatic(text, "%s1    %s----  INFORMATION ELEMENT : ", Indent(1), BitString(high, 4));
        Emit(text, frame.body);
        Emit("Shift", frame.title);
        EndLine();
        // The low three bits are the codeset and bit 0x08 selects the kind of shift: 0x9D is a
        // non-locking shift to codeset 5, 0x96 a locking shift to codeset 6.
        const int codeset = octet & 0x07;
        if (octet & 0x08) {
            CodedLine("----1---  Lock/Unlock Shift   : Non-locking shift");
            CodedLine("-----%s  Temp. Codeset ID    : Codeset %d", BitString(codeset, 3), codeset);
        } else {
            CodedLine("----0---  Lock/Unlock Shift   : Locking shift");
            CodedLine("-----%s  New Codeset ID.     : Codeset %d", BitString(codeset, 3), codeset);
        }
        return;
    }
    default:
        name = "Unknown";
        break;
    }
    if (name != nullptr) {
        IeNameLine(octet, name);
    }
}

// Bit 8 of the first octet separates the two element forms: set means a single octet, clear means
// identifier, length and contents. Each pass consumes at least one octet or returns, so the loop
// ends. It also stops once output.cut is set.
void DecodeInformationElements() {
    while (frame.remaining > 0 && !output.cut) {
        const std::uint8_t octet = cursor[0];
        if (octet & 0x80) {
            SingleOctetElement(octet);
            Consume(1);
            continue;
        }
        if (!Have(2)) {
            /* the identifier without its length octet */
            IeNameLine(octet, "Unknown");
            CodedLine("********  Element cut       : the length octet is not stored");
            Consume(1);
            return;
        }
        const int length = cursor[1];
        // The smaller of the claimed length and what is left after the two header octets. With 5
        // octets remaining and a length of 6, stored is 3 and the element is marked "3 of 6".
        const int stored = frame.remaining - 2 < length ? frame.remaining - 2 : length;
        DecodeElement(Element{cursor, length, stored});
        if (stored < length) {
            CodedLine("********  Element cut       : %d of %d octets stored", stored, length);
            // The cut element reaches to the end of the frame, so the count is cleared instead of
            // consuming octets that are not there.
            frame.remaining = 0;
            return;
        }
        Consume(length + 2);
    }
}

// Nothing is emitted until the discriminator, the call reference and a known message type have
// been read. A frame that fails any of these keeps just its LAPD line, and its elements are not
// decoded.
void DecodeQ931Message() {
    if (!Have(1) || cursor[0] != Q931_DISCRIMINATOR) {
        return;
    }
    Consume(1);
    if (!Have(1)) {
        return;
    }
    const int crLength = cursor[0] & 0x0F;
    // A dummy call reference carries no flag octet, so this default makes its line start with
    // "Dest".
    int flag = 1;
    char reference[64];
    if (crLength == 0) {
        FormatStatic(reference, "  CR=Dummy              ");
        Consume(1);
    } else if (crLength == 1) {
        if (!Have(2)) {
            return;
        }
        // Bit 8 of the first reference octet is the flag and is masked out of the number. The
        // octets 0x01 0x85 give flag 1 and reference 05.
        flag = cursor[1] >> 7;
        FormatStatic(reference, "  CR=0X%.2X               ", cursor[1] & 0x7F);
        Consume(2);
    } else if (crLength == 2) {
        if (!Have(3)) {
            return;
        }
        flag = cursor[1] >> 7;
        // Seven bits of the first octet and eight of the second: 0x81 0x23 gives flag 1 and
        // reference 0123.
        FormatStatic(reference, "  CR=0X%.4X             ", (cursor[1] & 0x7F) << 8 | cursor[2]);
        Consume(3);
    } else {
        return;
    }
    if (!Have(1)) {
        return;
    }
    const char* name = Q931MessageName(cursor[0]);
    if (name == nullptr) {
        return;
    }
    Consume(1);
    char text[FORMAT_OUTPUT_MAX];
    FormatStatic(text, flag ? "%sDest  PD=" : "%sOrig  PD=", Indent());
    Emit(text, frame.body);
    Emit("Q.931", frame.title);
    Emit(reference, frame.body);
    Emit(name, frame.title);
    EndLine();
    DecodeInformationElements();
}

} // namespace

// DecodeQ931Message relies on a null result to recognise a type it cannot name.
const char* Q931MessageName(std::uint8_t type) {
    return LookUp(Q931_MESSAGE_TYPES, type);
}

void DecodeLapdFrame(std::uint8_t slot, std::uint8_t direction, std::uint64_t timeStamp);

void DecodeDChannelFrame(std::uint8_t slot, const std::uint8_t* frameBytes, std::uint8_t direction,
                         std::uint16_t storedLength, std::uint64_t timeStamp,
                         std::uint8_t* lineBuffer, std::uint16_t* lineCount, COLORREF body,
                         COLORREF title) {
    // The output must be set up before anything is emitted, and the frame state and cursor before
    // anything is read. The frame's octets are not copied, so frameBytes has to hold at least
    // storedLength octets until the call returns.
    BeginOutput(lineBuffer, lineCount, body);
    frame = FrameState{body, title, storedLength};
    cursor = frameBytes;
    DecodeLapdFrame(slot, direction, timeStamp);
}

// Builds the line head in a text of its own, so a frame that ends within the address or control
// field can still show everything read up to that point.
void DecodeLapdFrame(std::uint8_t slot, std::uint8_t direction, std::uint64_t timeStamp) {
    const COLORREF body = frame.body;
    const COLORREF title = frame.title;
    /* The line head, then the header text: time stamp, side, command or
       response, address. */
    const int numberWidth = EmitLineNumber(slot);
    LineText header;
    TextClear(header);
    char time[32];
    const int timeWidth = TimeStampText(timeStamp, time);
    // Later lines of the frame are indented by the line number and time stamp, so this has to come
    // before any of them is formatted.
    SetIndent(numberWidth + timeWidth);
    TextFormat(header, "%s%s", time, direction != 0 ? "Net " : "Usr ");
    if (!Have(2)) {
        EmitLine(header.text, body);
        return;
    }
    // The C/R bit has opposite senses on the two sides: a command carries 1 from the network and 0
    // from the user. The octets 0xFC 0xFF from the user are a command with SAPI 63 and TEI 127.
    const int cr = cursor[0] >> 1 & 1;
    const bool command = direction != 0 ? cr == 1 : cr == 0;
    const char pf = command ? 'P' : 'F';
    const std::uint8_t sapi = cursor[0] >> 2;
    const std::uint8_t tei = cursor[1] >> 1;
    TextFormat(header, "%s", command ? "C " : "R ");
    TextFormat(header, "SAPI=%-2d   TEI=%-3d ", sapi, tei);
    Consume(2);
    if (!Have(1)) {
        EmitLine(header.text, body);
        return;
    }
    const std::uint8_t control = cursor[0];
    char text[FORMAT_OUTPUT_MAX];
    // The lowest control bit being 0 marks an information frame. Its two control octets hold N(S)
    // and N(R) in the upper seven bits, with P/F as the lowest bit of the second.
    if ((control & 0x01) == 0) {
        if (!Have(2)) {
            EmitLine(header.text, body);
            return;
        }
        Emit(header.text, body);
        Emit("INFO", title);
        FormatStatic(text, "  %c=%1d NR=%-3d NS=%-3d", pf, cursor[1] & 1, cursor[1] >> 1,
                     control >> 1);
        EmitLine(text, body);
        Consume(2);
        if (Have(1)) {
            DecodeLayer3(sapi, tei);
        }
        return;
    }
    // Low bits 01 mark a supervisory frame, again with a second octet for N(R) and P/F. A control
    // value other than 0x01, 0x05 and 0x09 shows the header alone.
    if ((control & 0x03) == 0x01) {
        if (!Have(2)) {
            EmitLine(header.text, body);
            return;
        }
        const int p = cursor[1] & 1;
        const int nr = cursor[1] >> 1;
        if (control == 0x01) {
            TextFormat(header, "RR    %c=%1d NR=%-3d", pf, p, nr);
            EmitLine(header.text, body);
        } else if (control == 0x05 || control == 0x09) {
            Emit(header.text, body);
            Emit(control == 0x05 ? "RNR" : "REJ", title);
            FormatStatic(text, "   %c=%1d NR=%-3d", pf, p, nr);
            EmitLine(text, body);
        } else {
            EmitLine(header.text, body);
        }
        Consume(2);
        return;
    }
    // Unnumbered frames have one control octet with P/F inside it at 0x10. The bit is removed for
    // the search and kept separately in p.
    const std::uint8_t kind = control & ~0x10;
    const int p = control >> 4 & 1;
    for (const UnnumberedFrame& u : UNNUMBERED) {
        if (u.control != kind) {
            continue;
        }
        Emit(header.text, body);
        Emit(u.name, title);
        FormatStatic(text, u.pf, pf, p);
        EmitLine(text, body);
        Consume(1);
        // Only UI carries a layer 3 message here and only XID has parameters to decode. Octets
        // after the other unnumbered frames are not looked at.
        if (Have(1) && kind == 0x03) {
            DecodeLayer3(sapi, tei);
        } else if (Have(1) && kind == 0xAF) {
            DecodeXid();
        }
        return;
    }
    Emit(header.text, body);
    Emit("Unknown", title);
    EndLine();
}

} // namespace orva::logview
