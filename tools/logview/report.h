/* The configuration report at the head of a saved log: the system, the
   driver version and, for every adapter, its settings of the moment. The
   settings come through an adapter source (the registry's adapter keys in
   the DLL, as the configuration applet's settings store reads them; tables
   in the tests), the texts through a text loader (ORVARC's RcLoadString in
   the DLL). Each text is at most 128 bytes before and after formatting:
   longer results are cut there. Portable code. */
#pragma once

#include <cstddef>
#include <cstdint>

#include "viewer.h"

namespace orva::logview {

inline constexpr std::size_t REPORT_TEXT_SIZE = 128;

struct AdapterResource {
    std::uint16_t kind; /* 0 IRQ, 1 I/O range, 2 memory range, 3 COM port */
    std::uint16_t length;
    std::uint32_t base;
};

/* One adapter instance with a "NAME", as the report reads it. */
struct AdapterSettings {
    char name[513];
    std::uint32_t info;
    std::uint32_t act;
    std::uint32_t resourceCount;
    AdapterResource resources[16];
    char switchType[64];
    char spid[2][21];
    std::uint32_t pointToPoint;
    std::uint32_t teiCircuit;
    std::uint32_t x25;
    std::uint32_t teiPacket;
    std::uint32_t codec;
    std::uint32_t standbyTime;
    std::uint32_t callTypeVoice;
    std::uint32_t enableMsn[2];
    char msns[2][128];
    std::uint32_t enableSad[2];
    char sads[2][128];
    std::uint32_t pmap[7];
};

/* Fills `out` with adapter `index` (in enumeration order); false past the last. */
using AdapterSource = bool (*)(void* store, std::size_t index, AdapterSettings& out);
/* ORVARC's text of `id` into `out` (`size` bytes, cut and terminated). */
using TextLoader = int (*)(unsigned id, char* out, int size);

/* Writes the report through `write` at the file's position; false when a
   write failed. The running state, the line and the firmware come from the
   viewer's MonitorContext. */
bool WriteConfigReport(WriteText write, void* sink, AdapterSource source, void* store,
                       TextLoader load);

} // namespace orva::logview
