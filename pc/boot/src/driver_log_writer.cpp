/*
 * Copies the driver's log into a text file from a thread inside the simulated machine. The
 * constructor opens the file and starts the thread, which opens the device, turns the log on and
 * loops over overlapped reads, turning each record into a line. The Reader is shared between that
 * thread and the owner: the owner signals its stop event, and the thread answers by setting done.
 * Since the thread advances only while the kernel runs, stop() has to run the machine to let it
 * finish.
 */
#include "orva/pc/driver_log_writer.h"

#include "orva/io/win32_client.h"
#include "orva/isdnorva_ioctl.h"
#include "orva/kernel/kernel.h"
#include "orva/pc/simulated_pc.h"

#include <fmt/format.h>

#include <cstring>
#include <vector>

namespace orva::pc {

namespace {

// Indexed by the numeric record type, so the order here has to follow the LogRecordType values.
constexpr const char* kTypeNames[kLogRecordTypeCount] = {
    "channel state", "channel data",  "CAPI",    "text",      "overflow",   "NDIS",
    "system text",   "names changed", "version", "bundle on", "bundle off", "bundle status"};

struct Named {
    std::uint8_t value;
    const char* name;
};

// The command octets of CAPI 2.0; name_of() prints a value not listed here as hex, such as 0x42.
constexpr Named kCommands[] = {
    {0x01, "ALERT"},
    {0x02, "CONNECT"},
    {0x03, "CONNECT_ACTIVE"},
    {0x04, "DISCONNECT"},
    {0x05, "LISTEN"},
    {0x08, "INFO"},
    {0x41, "SELECT_B_PROTOCOL"},
    {0x80, "FACILITY"},
    {0x82, "CONNECT_B3"},
    {0x83, "CONNECT_B3_ACTIVE"},
    {0x84, "DISCONNECT_B3"},
    {0x86, "DATA_B3"},
    {0x87, "RESET_B3"},
    {0x88, "CONNECT_B3_T90_ACTIVE"},
    {0xFF, "MANUFACTURER"},
};
constexpr Named kSubcommands[] = {{0x80, "REQ"}, {0x81, "CONF"}, {0x82, "IND"}, {0x83, "RESP"}};

template <std::size_t N> std::string name_of(const Named (&table)[N], std::uint8_t value) {
    for (const Named& n : table) {
        if (n.value == value) {
            return n.name;
        }
    }
    return fmt::format("0x{:02X}", value);
}

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        out += fmt::format("{}{:02x}", out.empty() ? "" : " ", b);
    }
    return out;
}

// The time of day of a system time (100 ns units since 1601).
std::string time_of_day(std::int64_t time) {
    // The remainders below would turn negative for a negative time.
    if (time < 0) {
        return "--:--:--.---";
    }
    // 10,000 units make a millisecond, and the count starts at a midnight, so the remainder by one
    // day is the time of day. 37,230,045 ms prints as 10:20:30.045.
    const std::int64_t ms = time / 10'000 % 86'400'000;
    return fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60,
                       ms % 1000);
}

// Control characters become dots, so a line feed in a text can't split its record over two lines.
// Octets from 0x80 up pass unchanged.
std::string text_of(std::span<const std::uint8_t> payload) {
    std::string out;
    for (std::uint8_t c : payload) {
        if (c == 0) {
            break;
        }
        out += c < 0x20 || c == 0x7F ? '.' : static_cast<char>(c);
    }
    return out;
}

} // namespace

std::string format_capi_message(std::span<const std::uint8_t> m) {
    // The CAPI header takes 8 octets; anything shorter is shown as hex only.
    if (m.size() < 8) {
        return fmt::format("{} octets: {}", m.size(), hex(m));
    }
    // The header is little-endian: application at 2, command at 4, subcommand at 5, message number
    // at 6. 16 00 01 00 FF 82 01 00 gives MANUFACTURER_IND appl 1 #1. The length at 0 isn't used;
    // the count printed is that of the octets at hand.
    const std::string message =
        fmt::format("{}_{} appl {} #{}", name_of(kCommands, m[4]), name_of(kSubcommands, m[5]),
                    load_le16(m.data() + 2), load_le16(m.data() + 6));
    return fmt::format("{}, {} octets: {}", message, m.size(), hex(m));
}

std::string format_log_record(const LogRecordView& record) {
    const auto type = static_cast<std::uint8_t>(record.type());
    const std::uint8_t argument = record.argument();
    const std::span<const std::uint8_t> payload = record.payload();
    std::string line = time_of_day(record.time()) + " " + kTypeNames[type];
    switch (record.type()) {
    case LogRecordType::LOGREC_CHANNEL_DATA: {
        static const char* const kChannels[] = {"D", "B1", "B2"};
        const std::uint8_t channel = argument_channel(argument);
        // The first two octets hold the full length, and the data that was kept follows. A payload
        // of A0 00 and 32 more octets prints as "32 of 160 octets".
        const std::uint16_t full = payload.size() >= 2 ? load_le16(payload.data()) : 0;
        const auto octets = payload.size() >= 2 ? payload.subspan(2) : payload;
        return line +
               fmt::format(" instance {} {} {}: {} of {} octets: {}", argument_instance(argument),
                           channel < 3 ? kChannels[channel] : "channel ?",
                           argument_direction(argument) == LogDirection::sent ? "sent" : "received",
                           octets.size(), full, hex(octets));
    }
    case LogRecordType::LOGREC_STRING:
    case LogRecordType::LOGREC_SYSTEM:
        return line + fmt::format(" instance {} level {}: {}", argument_instance(argument),
                                  argument_level(argument), text_of(payload));
    case LogRecordType::LOGREC_CAPI:
        // Here the whole argument is the instance, while channel data and texts pack further
        // fields into it.
        return line + fmt::format(" instance {}: {}", argument, format_capi_message(payload));
    case LogRecordType::LOGREC_CHANNEL_STATE:
        return line + fmt::format(" instance {}: {}", argument, hex(payload));
    case LogRecordType::LOGREC_VERSION:
        return line +
               fmt::format(" instance {}: {}.{}.{}", argument, payload[0], payload[1], payload[2]);
    case LogRecordType::LOGREC_OVERFLOW:
        return line + ": records were dropped";
    case LogRecordType::LOGREC_NAMES_CHANGED:
        return line;
    default:
        return line + fmt::format(" argument {}: {}", argument, hex(payload));
    }
}

// The machine's thread holds a plain pointer to this, so it must stay alive until done is set,
// which is the last thing run() does on every path.
struct DriverLogWriter::Reader {
    std::FILE* out = nullptr;
    KEVENT stop;
    KEVENT read_done;
    bool done = false;

    void line(const std::string& text) {
        // The destructor clears out when it has to leave the reader behind; lines written after
        // that are dropped. Flushing each line keeps the file current even if the machine stops
        // abruptly.
        if (out != nullptr) {
            std::fprintf(out, "%s\n", text.c_str());
            std::fflush(out);
        }
    }

    void run(io::IoManager& io) {
        io::Win32Client client(io, io::Privilege::Administrator);
        const io::Handle handle = client.CreateFileA(kWin32DevicePath);
        if (handle == io::kInvalidHandle) {
            line(fmt::format("no log: {} does not open (error {})", kWin32DevicePath,
                             client.last_error()));
            done = true;
            return;
        }
        const auto command = [&](std::uint32_t function, std::uint32_t value) {
            ManufacturerCommand c{};
            c.function = function;
            std::memcpy(c.arguments, &value, sizeof value);
            ULONG returned = 0;
            return client.DeviceIoControl(handle, IOCTL_ORVA_MANUFACTURER, &c, sizeof c, nullptr, 0,
                                          &returned, nullptr);
        };
        // The log is enabled only if it could be opened; a failure of either ends the reader with
        // one line giving the error.
        if (!command(MANUFACTURER_LOG_OPEN, kLogRecordSizeMax) ||
            !command(MANUFACTURER_LOG_ENABLE, 1)) {
            line(fmt::format("no log: the driver refused to open it (error {})",
                             client.last_error()));
        } else {
            line("the driver's log, one record a line");
            read_until_stopped(client, handle);
            command(MANUFACTURER_LOG_CLOSE, 0);
        }
        client.CloseHandle(handle);
        done = true;
    }

    void read_until_stopped(io::Win32Client& client, io::Handle handle) {
        std::vector<std::uint8_t> buffer(64 * 1024);
        ManufacturerCommand read{};
        read.function = MANUFACTURER_LOG_READ;
        for (bool stopping = false; !stopping;) {
            // A notification event stays set after a read completes. Without clearing it, the next
            // wait would end at once although its read is still pending.
            KeClearEvent(&read_done);
            io::Overlapped overlapped;
            overlapped.hEvent = &read_done;
            ULONG got = 0;
            bool ok = client.DeviceIoControl(handle, IOCTL_ORVA_MANUFACTURER, &read, sizeof read,
                                             buffer.data(), static_cast<ULONG>(buffer.size()), &got,
                                             &overlapped);
            if (!ok && client.last_error() == io::ERROR_IO_PENDING) {
                PVOID objects[2] = {&read_done, &stop};
                // Waits for data or for stop, whichever comes first. Any result but the first
                // object's ends the loop and cancels the read.
                if (KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE,
                                             nullptr, nullptr) != STATUS_WAIT_0) {
                    stopping = true;
                    client.CancelIo(handle);
                }
                // Waits even after a cancel, because the request still refers to the buffer and
                // the Overlapped on this stack. A read that completed before the cancel took
                // effect still delivers its records.
                ok = client.GetOverlappedResult(handle, &overlapped, &got, io::Wait::Yes);
            }
            // Catches a stop that came while the read completed by itself. The records of this
            // read are still written before the loop ends.
            stopping = stopping || KeReadStateEvent(&stop) != 0;
            if (!ok) {
                // An aborted read is the normal result of the cancel above, so it leaves no line.
                if (client.last_error() != io::ERROR_OPERATION_ABORTED) {
                    line(fmt::format("the log read failed (error {})", client.last_error()));
                }
                return;
            }
            // One read can return several records, and only the first got octets of the buffer
            // belong to it.
            const LogReadResult result = for_each_log_record(
                std::span<const std::uint8_t>(buffer.data(), got),
                [&](const LogRecordView& record) { line(format_log_record(record)); });
            if (result.fault != LogReadFault::none) {
                line(fmt::format("a read of {} octets breaks off after {} records", got,
                                 result.records));
            }
        }
    }
};

DriverLogWriter::DriverLogWriter(kernel::Kernel& kernel, io::IoManager& io,
                                 std::filesystem::path file)
    : kernel_(kernel), file_(std::move(file)), reader_(std::make_unique<Reader>()) {
    reader_->out = std::fopen(file_.c_str(), "w");
    if (reader_->out == nullptr) {
        throw BootError("cannot write the driver's log to " + file_.string());
    }
    // The file and both events must be ready before the thread is created, as it uses them without
    // checking. Being a notification event, stop stays set, so both the wait and the later state
    // check see it.
    KeInitializeEvent(&reader_->stop, NotificationEvent, FALSE);
    KeInitializeEvent(&reader_->read_done, NotificationEvent, FALSE);
    Reader* reader = reader_.get();
    // The thread keeps a reference to io, which therefore has to outlive it.
    kernel_.create_thread("driver log writer", 8, [reader, &io] { reader->run(io); });
}

void DriverLogWriter::stop() {
    if (reader_->done) {
        return;
    }
    Reader* reader = reader_.get();
    // The event is set from a thread of the machine, which runs in the slices below.
    kernel_.create_thread("driver log stop", 8, [reader] { KeSetEvent(&reader->stop, 0, FALSE); });
    // A paced machine runs on in real time meanwhile: a few milliseconds.
    for (int slice = 0; slice < 1000 && !reader_->done; ++slice) {
        kernel_.run_for(10 * kernel::kUnitsPerMillisecond);
    }
}

DriverLogWriter::~DriverLogWriter() {
    // A crashed kernel isn't run again, so its reader can't be waited for.
    if (!reader_->done && !kernel_.crashed()) {
        try {
            stop();
        } catch (const kernel::BugCheck&) {
            // Recorded in the kernel; the machine goes away with the reader.
        }
    }
    std::fclose(reader_->out);
    // A reader left behind may still call line(), which must find no file rather than a closed
    // one.
    reader_->out = nullptr;
    if (!reader_->done) {
        // The reader's thread still holds its record: it stays, without its
        // file, for a shutdown of the machine that may run the thread once
        // more.
        static_cast<void>(reader_.release());
    }
}

} // namespace orva::pc
