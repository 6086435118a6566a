/* The configuration report, line by line as the texts give it. */
#include "report.h"

#include <cstdarg>
#include <cstring>

#include "orva/resource_ids.h"
#include "wsformat.h"

namespace orva::logview {

namespace {

// Builds a plain-text configuration report and hands it piece by piece to the caller's write
// function. WriteConfigReport fills one Report and passes it by reference to the helpers; Text,
// Formatted and Fixed each prepare a piece in a local buffer and give it to Put, the one place
// that writes. Adapters are pulled from the source one index at a time, and Adapter matches each
// by name to the monitor's lines before printing its settings. The ok flag starts true and carries
// a failed write through to the end.
struct Report {
    WriteText write;
    void* sink;
    TextLoader load;
    bool ok;
};

void Put(Report& r, const char* text) {
    // After a failed write nothing more is written, so the output never resumes behind a gap.
    // Callers need no checks of their own: they go on loading and formatting, and the failure
    // comes out in the final result.
    if (r.ok) {
        r.ok = r.write(r.sink, text, std::strlen(text));
    }
}

/* Text `id` written unformatted. */
void Text(Report& r, unsigned id) {
    char text[REPORT_TEXT_SIZE];
    r.load(id, text, sizeof text);
    Put(r, text);
}

/* Text `id` used as the format of the arguments, cut to 128 bytes. */
void Formatted(Report& r, unsigned id, ...) {
    // The loaded text decides how the arguments are read, so a caller must pass them in the order
    // and of the types that text expects; the compiler cannot check this.
    char format[REPORT_TEXT_SIZE];
    r.load(id, format, sizeof format);
    char text[REPORT_TEXT_SIZE];
    std::va_list args;
    va_start(args, id);
    FormatTextInto(text, sizeof text, format, args);
    va_end(args);
    Put(r, text);
}

/* A fixed format of the report (not a text of the library), cut the same way. */
void Fixed(Report& r, const char* format, ...) {
    char text[REPORT_TEXT_SIZE];
    std::va_list args;
    va_start(args, format);
    FormatTextInto(text, sizeof text, format, args);
    va_end(args);
    Put(r, text);
}

/* The text of `id` as an argument. */
struct Loaded {
    char text[REPORT_TEXT_SIZE];
};
// Returned by value so that one call can use several loaded texts, each in its own buffer. The
// temporary lives to the end of the full expression: its text is valid as an argument of
// Formatted, but a pointer to it must not be kept.
Loaded Of(Report& r, unsigned id) {
    Loaded l;
    r.load(id, l.text, sizeof l.text);
    return l;
}

/* The monitor's line of the adapter: the first lineNames entry equal to its
   name, -1 when none is. */
int LineOf(const MonitorContext& c, const char* name) {
    for (std::size_t line = 0; line < monitor::kMaxLines; ++line) {
        // strncmp alone would accept a longer name that agrees with the entry over its whole
        // width; the length test rules that out.
        if (std::strncmp(c.lineNames[line], name, sizeof c.lineNames[line]) == 0 &&
            std::strlen(name) < sizeof c.lineNames[line]) {
            return static_cast<int>(line);
        }
    }
    return -1;
}

bool UsSwitch(const char* s) {
    for (const char* us :
         {"U.S.A. (AT&T/Multi-P)", "U.S.A. (NI1)", "U.S.A. (NI2)", "U.S.A. (NTI/DMS)"}) {
        if (std::strcmp(s, us) == 0) {
            return true;
        }
    }
    return false;
}

void Port(Report& r, const AdapterSettings& a, int n) {
    Formatted(r, IDS_REPORT_PORT, n == 0 ? "POTS-1" : "POTS-2");
    Formatted(r, IDS_REPORT_MSN, a.msns[n]);
    // The switch alone is not enough: with enableMsn set but an empty number the answer is still
    // IDS_NO. The subaddress below follows the same rule.
    Formatted(r, IDS_REPORT_ENABLED,
              Of(r, a.enableMsn[n] != 0 && a.msns[n][0] != 0 ? IDS_YES : IDS_NO).text);
    Formatted(r, IDS_REPORT_SUBADDRESS, a.sads[n]);
    Formatted(r, IDS_REPORT_ENABLED,
              Of(r, a.enableSad[n] != 0 && a.sads[n][0] != 0 ? IDS_YES : IDS_NO).text);
}

void Adapter(Report& r, const MonitorContext& c, const AdapterSettings& a) {
    const int line = LineOf(c, a.name);
    // The -1 of an unknown adapter must be ruled out before it is used as an index. The firmware
    // lookup further down relies on this too, as it runs only when running is true.
    const bool running = line >= 0 && c.lineNamed[line] != 0;
    Fixed(r, "\r\n%s\r\n", a.name);
    Fixed(r, "\r\n%X\r\n", a.act);
    if (a.act & 0x10000000) {
        // The first matching bit wins, so an act of 0x10000060 gives IDS_STATE_ERROR_20 although
        // 0x40 is set as well.
        const unsigned state = a.act & 0x20    ? IDS_STATE_ERROR_20
                               : a.act & 0x40  ? IDS_STATE_ERROR_40
                               : a.act & 0x100 ? IDS_STATE_ERROR_100
                               : a.act & 0x200 ? IDS_STATE_ERROR_200
                                               : IDS_STATE_ERROR_OTHER;
        Formatted(r, IDS_REPORT_STATE, Of(r, state).text);
    } else if (running) {
        Formatted(r, IDS_REPORT_LINE, line + 1);
    } else {
        Formatted(r, IDS_REPORT_STATE, Of(r, IDS_NOT_RUNNING).text);
    }
    Formatted(r, IDS_REPORT_INTERFACE, a.info & 0x8000 ? "S/T" : "U");
    static const char* const BUSES[] = {"ISAPNP", "PCI", "PCMCIA", "USB", "SERIAL"};
    // The shift is done before the mask: an info of 0x8012 gives 1, hence "PCI". Values 5 to 15
    // have no name and print "?".
    const std::uint32_t bus = a.info >> 4 & 0x0F;
    Formatted(r, IDS_REPORT_BUS, bus < 5 ? BUSES[bus] : "?");
    Formatted(r, IDS_REPORT_PMAP, a.pmap[0], a.pmap[1], a.pmap[2], a.pmap[3], a.pmap[4], a.pmap[5],
              a.pmap[6]);
    Formatted(r, IDS_REPORT_KIND, Of(r, a.info & 2 ? IDS_KIND_CARD : IDS_KIND_EXTERNAL).text,
              Of(r, a.info & 1 ? IDS_KIND_PASSIVE : IDS_ACTIVE).text);
    // Bounds the loop by the size of the resources array, whatever count the source reported.
    const std::uint32_t resources = a.resourceCount < 16 ? a.resourceCount : 16;
    if (running && (a.info & 2) && resources > 0) {
        Text(r, IDS_REPORT_RESOURCES);
        for (std::uint32_t i = 0; i < resources; ++i) {
            const AdapterResource& res = a.resources[i];
            // The last address is inclusive: base 0x300 with length 0x20 ends at 0x31F.
            const std::uint32_t last = res.base + res.length - 1;
            switch (res.kind) {
            case 0:
                Formatted(r, IDS_REPORT_IRQ, res.base);
                break;
            case 1:
                Formatted(r, IDS_REPORT_IO, res.base, last);
                break;
            case 2:
                Formatted(r, IDS_REPORT_MEMORY, res.base, last);
                break;
            case 3:
                Formatted(r, IDS_REPORT_COM, res.base);
                break;
            default:
                break;
            }
        }
    }
    if (running && (a.info & 3) == 0) {
        const std::uint8_t* f = c.firmware[line];
        // With 0xFF in the first byte only the third is printed, through a text of its own;
        // otherwise all three are.
        if (f[0] == 0xFF) {
            Formatted(r, IDS_REPORT_FIRMWARE_BUILD, f[2]);
        } else {
            Formatted(r, IDS_REPORT_FIRMWARE, f[0], f[1], f[2]);
        }
    }
    Formatted(r, IDS_REPORT_SWITCH, a.switchType);
    if (UsSwitch(a.switchType)) {
        Formatted(r, IDS_REPORT_SPID, 1, a.spid[0]);
        Formatted(r, IDS_REPORT_SPID, 2, a.spid[1]);
    }
    if (a.pointToPoint != 0) {
        Formatted(r, IDS_REPORT_TEI_CIRCUIT, a.teiCircuit);
    }
    if (a.x25 != 0) {
        Formatted(r, IDS_REPORT_TEI_PACKET, a.teiPacket);
    }
    const std::uint32_t ports = a.info >> 8 & 3;
    // Without ports the report of this adapter ends here, so anything that must appear for every
    // adapter belongs above this point.
    if (ports == 0) {
        Formatted(r, IDS_REPORT_PORTS, 0);
        return;
    }
    Formatted(r, IDS_REPORT_PORTS, ports);
    Formatted(r, IDS_REPORT_TONES, Of(r, a.info & 0x2000 ? IDS_YES : IDS_NO).text);
    Text(r, IDS_REPORT_PORT_HEAD);
    Formatted(r, IDS_REPORT_CODEC, a.codec == 1 ? 'u' : 'A');
    Formatted(r, IDS_REPORT_CALL_TYPE,
              Of(r, a.callTypeVoice == 1 ? IDS_CALL_TYPE_SPEECH : IDS_CALL_TYPE_AUDIO).text);
    if (a.info & 0x2000) {
        Formatted(r, IDS_REPORT_STANDBY, a.standbyTime);
    }
    Port(r, a, 0);
    if (ports == 2) {
        Port(r, a, 1);
    }
}

} // namespace

bool WriteConfigReport(WriteText write, void* sink, AdapterSource source, void* store,
                       TextLoader load) {
    Report r{write, sink, load, true};
    const MonitorContext& c = *ViewerContext();
    Text(r, c.windowsNT != 0 ? IDS_REPORT_WINDOWS2000 : IDS_REPORT_WINDOWS98);
    Formatted(r, IDS_REPORT_DRIVER, c.version.manufacturer_major, c.version.manufacturer_minor,
              c.version.revision);
    // The source is asked for index 0, 1, 2 and so on until it returns false. A null source gives
    // a report without adapters.
    for (std::size_t i = 0; source != nullptr; ++i) {
        AdapterSettings adapter{}; /* a value the source leaves out is 0 or empty */
        if (!source(store, i, adapter)) {
            break;
        }
        adapter.name[sizeof adapter.name - 1] = 0;
        Adapter(r, c, adapter);
    }
    Fixed(r, "\r\n");
    return r.ok;
}

} // namespace orva::logview
