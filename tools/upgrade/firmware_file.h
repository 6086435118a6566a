/* The firmware file of the update tool: Motorola S-record text, read and
   checked whole before anything reaches the adapter (its loader erases the
   flash first, so a file that breaks off in the middle would leave the
   adapter without firmware), and cut into the data blocks that the tool
   sends. Portable code: ORVAUPG.DLL, its tests and the fuzz target use it. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orva::upgrade {

/* The largest block of firmware text the tool sends in one request: whole
   lines, each ended by a line feed (the driver counts the records by them). */
inline constexpr std::size_t BLOCK_LIMIT = 2048;
/* Larger files are refused unread: the adapter's flash holds 1 MiB, whose
   S-record text is below 3 MiB. */
inline constexpr std::size_t FILE_LIMIT = 4u << 20;

enum class FileFault : std::uint8_t {
    none,
    too_large,     /* above FILE_LIMIT */
    not_record,    /* a line that is no S-record: no "S", a bad type or a bad digit */
    bad_count,     /* the count does not match the line, or leaves no address */
    bad_checksum,  /* the record's checksum is wrong */
    no_data,       /* no data record */
    no_end,        /* no termination record (S7, S8 or S9) at the end */
    mixed_address, /* data and termination records of different address sizes */
    after_end,     /* a record after the termination record */
};

struct FirmwareFile {
    FileFault fault = FileFault::none;
    std::uint32_t faultLine = 0; /* the line (from 1) of the fault, 0 for the whole file */
    std::string header;          /* the S0 record's text, printable characters only */
    std::string version;         /* its last word when it reads "D.DDx", else empty */
    std::uint32_t records = 0;   /* every record */
    std::uint32_t dataBytes = 0; /* the data records' bytes */
    std::vector<std::string> blocks;
};

/* Reads a whole file's text: lines end in LF or CR LF; empty lines are
   skipped. On a fault `blocks` is empty. */
FirmwareFile ReadFirmwareFile(std::string_view text);

/* "1.30a" for the version bytes the driver reports (u16 0x0130, u8 'a');
   "" when they are not a version of that form. */
std::string VersionText(const std::uint8_t version[3]);

/* What a fault says, for the tool's message: "line 3: the checksum is wrong". */
std::string FaultText(const FirmwareFile& file);

} // namespace orva::upgrade
