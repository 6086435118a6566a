/* The report's adapters in ORVALOG.DLL: the instance keys of the device
   class in the machine's registry (over the bridge), each "Properties" key
   read as the configuration applet's settings store reads it. An instance
   without "NAME", or whose key cannot be opened, is left out; a missing
   value stays 0 or empty. */
#include <windows.h>

#include "orva/win32/redirect.h"

#include <cstring>

#include "report.h"
#include "report_registry.h"
#include "wsformat.h"

namespace orva::logview {

namespace {

// Finds the index-th named adapter in the registry and copies its values into an AdapterSettings.
// ClassKey picks the parent key by platform, RegistryAdapter enumerates the instances below it,
// and Read, with Text, Byte and Word on top, fetches the single values. No position is kept
// between calls: each one opens the parent key and counts from the first instance again.
const char* ClassKey() {
    return ViewerContext()->windowsNT != 0
               ? "System\\CurrentControlSet\\Control\\Class\\{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}"
               : "system\\CurrentControlSet\\Services\\Class\\ISDNOrva";
}

// Gives the number of bytes stored, or 0 when the query fails, which includes a value larger than
// the buffer. The registry type is fetched but not compared, so callers rely on the size alone.
DWORD Read(HKEY key, const char* name, void* out, DWORD size) {
    DWORD type = 0;
    DWORD got = size;
    if (RegQueryValueExA(key, name, nullptr, &type, static_cast<BYTE*>(out), &got) !=
        ERROR_SUCCESS) {
        return 0;
    }
    return got;
}

// Reads at most size - 1 bytes, since registry strings need not be stored with a terminator, and
// the last byte is then set to 0. With a size of 34, up to 33 bytes fit; a longer value fails in
// Read and gives an empty text rather than a cut one.
void Text(HKEY key, const char* name, char* out, DWORD size, DWORD keep = 0) {
    if (Read(key, name, out, size - 1) == 0) {
        out[0] = 0;
    }
    out[size - 1] = 0;
    if (keep != 0 && keep < size) {
        out[keep] = 0;
    }
}

std::uint32_t Byte(HKEY key, const char* name) {
    std::uint8_t b = 0;
    Read(key, name, &b, 1);
    return b;
}

std::uint32_t Word(HKEY key, const char* name) {
    std::uint32_t v = 0;
    Read(key, name, &v, 4);
    return v;
}

} // namespace

bool RegistryAdapter(void*, std::size_t index, AdapterSettings& out) {
    HKEY root = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ClassKey(), 0, KEY_READ, &root) != ERROR_SUCCESS) {
        return false;
    }
    /* The index-th instance with a "NAME": instances without one are skipped. */
    std::size_t found = 0;
    bool filled = false;
    for (DWORD i = 0; !filled; ++i) {
        char sub[64];
        // RegEnumKeyExA overwrites the length with that of the name it found, so it must be set to
        // the full buffer size again for each instance.
        DWORD length = sizeof sub;
        if (RegEnumKeyExA(root, i, sub, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        char path[FORMAT_OUTPUT_MAX];
        FormatText(path, "%s\\%s\\Properties", ClassKey(), sub);
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
            continue;
        }
        AdapterSettings a{};
        Text(key, "NAME", a.name, sizeof a.name);
        // The order of the tests matters: found rises only for named instances. If the first and
        // third instances have a name and the second has none, index 1 yields the third.
        if (a.name[0] != 0 && found++ == index) {
            a.info = Word(key, "INFO");
            a.act = Word(key, "ACT");
            std::uint8_t res[48] = {};
            const DWORD bytes = Read(key, "RES", res, sizeof res);
            // Eight bytes make one resource, so 20 bytes give 2 and the 48-byte buffer at most 6,
            // which fits the 16 entries of the array.
            a.resourceCount = bytes / 8;
            for (std::uint32_t r = 0; r < a.resourceCount; ++r) {
                std::memcpy(&a.resources[r], res + 8 * r, 8);
            }
            Text(key, "SWITCH", a.switchType, sizeof a.switchType);
            Text(key, "SPID1", a.spid[0], sizeof a.spid[0], 20);
            Text(key, "SPID2", a.spid[1], sizeof a.spid[1], 20);
            a.pointToPoint = Byte(key, "PTP");
            a.teiCircuit = Byte(key, "TEI(CIRCUIT)");
            a.x25 = Byte(key, "X25(DCH)");
            a.teiPacket = Byte(key, "TEI(PACKET)");
            const std::uint32_t ports = a.info >> 8 & 3;
            if (ports != 0) {
                a.codec = Word(key, "CODEC");
                a.standbyTime = Word(key, "STANDBYTIME");
                a.callTypeVoice = Word(key, "CALLTYPE(VOICE)");
                a.enableMsn[0] = Byte(key, "ENABLEMSN1");
                Text(key, "MSNS1", a.msns[0], 34);
                a.enableSad[0] = Byte(key, "ENABLESAD1");
                Text(key, "SADS1", a.sads[0], 34);
            }
            if (ports == 2) {
                a.enableMsn[1] = Byte(key, "ENABLEMSN2");
                Text(key, "MSNS2", a.msns[1], 34);
                a.enableSad[1] = Byte(key, "ENABLESAD2");
                Text(key, "SADS2", a.sads[1], 34);
            }
            Read(key, "PMAP", a.pmap, sizeof a.pmap);
            // The result is copied only once it is complete; when no instance matches, the
            // caller's structure is left untouched.
            out = a;
            filled = true;
        }
        RegCloseKey(key);
    }
    RegCloseKey(root);
    return filled;
}

} // namespace orva::logview
