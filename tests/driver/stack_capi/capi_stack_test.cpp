// The CAPI face of a passive adapter from an application's side: messages
// go in through ORVA100_PutMsg, run through the PLCI and NCCI layers, layer
// 3, LAPD and the test layer 1 onto a bus of the exchange model (EURO
// ISDN), and every message the stack builds for the application is taken
// where Interface_routine would hand it to the up path. Each of those is
// also re-encoded by libcapi20 to the same bytes.
#include "capi.h"
#include "capi20.h"
#include "families.h"
#include "l1.h"
#include "l3_fixture.h"
#include "lapd_stack.h"
#include "line_layer1.h"
#include "threads.h"
#include "w32if.h"

#include "capi_layout.h"
#include "fixture.h"
#include "log_records.h"
#include "orva/io/win32_client.h"
#include "orva/isdnorva_ioctl.h"
#include "orva/models/exchange.h"
#include "orva/models/hdlc.h"
#include "orva/models/lapd.h"
#include "orva/models/q931.h"
#include "orva/models/scenario.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <string>

namespace isdnorva::testing {
namespace {

using orva::models::testing::OnSetup;
using orva::models::testing::ScriptTerminal;

constexpr u16 kAppl = 7;
constexpr u8 kController = 1;
constexpr u16 kManufacturerInd = 0x82FF;

// One message the stack built for the application, with the data behind a
// DATA_B3_IND.
struct Up {
    Bytes m;
    Bytes data;
    u16 word() const { return static_cast<u16>(m[4] | m[5] << 8); }
    u16 u16_at(std::size_t at) const { return static_cast<u16>(m[at] | m[at + 1] << 8); }
    u32 address() const { return m[8] | m[9] << 8 | m[10] << 16 | static_cast<u32>(m[11]) << 24; }
};

Bytes header(u16 length, u16 word, u16 msgno, u32 address) {
    Bytes m(length, 0);
    m[0] = static_cast<u8>(length);
    m[1] = static_cast<u8>(length >> 8);
    m[2] = kAppl;
    m[4] = static_cast<u8>(word);
    m[5] = static_cast<u8>(word >> 8);
    m[6] = static_cast<u8>(msgno);
    m[7] = static_cast<u8>(msgno >> 8);
    for (int i = 0; i < 4; ++i) {
        m[8 + i] = static_cast<u8>(address >> (8 * i));
    }
    return m;
}

// A message of the header and the parameters.
Bytes message(u16 word, u16 msgno, u32 address, const Bytes& parameters = {}) {
    Bytes m = header(static_cast<u16>(12 + parameters.size()), word, msgno, address);
    std::copy(parameters.begin(), parameters.end(), m.begin() + 12);
    return m;
}

Bytes b_protocol(u16 b1, u16 b2, u16 b3) {
    return {9,
            static_cast<u8>(b1),
            static_cast<u8>(b1 >> 8),
            static_cast<u8>(b2),
            static_cast<u8>(b2 >> 8),
            static_cast<u8>(b3),
            static_cast<u8>(b3 >> 8),
            0,
            0,
            0};
}

// B1 V.110 asynchronous with its configuration: the rate, 8 bits, the
// parity, one stop bit; B2 and B3 transparent.
Bytes v110_b_protocol(u16 rate, u16 parity) {
    Bytes p = {17, 2, 0, 1, 0, 0, 0, 8};
    for (u16 word : {rate, u16{8}, parity, u16{0}}) {
        p.push_back(static_cast<u8>(word));
        p.push_back(static_cast<u8>(word >> 8));
    }
    p.insert(p.end(), {0, 0});
    return p;
}

Bytes connect_req(u16 cip, const std::string& number, const Bytes& protocol) {
    Bytes p = {static_cast<u8>(cip), static_cast<u8>(cip >> 8)};
    p.push_back(static_cast<u8>(number.size() + 1));
    p.push_back(0x81);
    p.insert(p.end(), number.begin(), number.end());
    p.insert(p.end(), {0, 0, 0});
    p.insert(p.end(), protocol.begin(), protocol.end());
    p.insert(p.end(), {0, 0, 0, 0});
    return message(CW_CONNECT_REQ, 1, kController, p);
}

// Who takes the messages the stack builds: the test itself where
// Interface_routine hands them on, or an application registered with the
// driver's application manager, its messages going down through the
// manager's checks and coming up through CAPI_routine and its rings: a
// kernel client through the calls it uses, or a Win32 program through the
// device "\\.\ISDNORVA" as the CAPI DLL drives it (register, put, wait for
// the signal that the completion thread answers, get).
enum class Client : u8 { AtTheInterface, Kernel, Win32 };

// The control device of the test's driver: the Win32 interface's own
// dispatch on a device whose extension names the fixture's CapiEntry, as a
// CAPI alias device does.
CapiEntry* g_control_entry = nullptr;
const WCHAR* const kControlDevice = u"\\Device\\ISDNORVA";
const WCHAR* const kControlLink = u"\\DosDevices\\ISDNORVA";

void unload_control(PDRIVER_OBJECT driver) {
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, kControlLink);
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(driver->DeviceObject);
}

NTSTATUS control_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kControlDevice);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(CapiAlias), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    device->Flags |= DO_BUFFERED_IO;
    auto* alias = static_cast<CapiAlias*>(device->DeviceExtension);
    alias->signature = CAPI_ALIAS_SIGNATURE;
    alias->capi = g_control_entry;
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, kControlLink);
    status = IoCreateSymbolicLink(&link, &name);
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_READ, IRP_MJ_WRITE,
                        IRP_MJ_DEVICE_CONTROL}) {
        driver->MajorFunction[major] = &OnW32DeviceIoControl;
    }
    driver->DriverUnload = &unload_control;
    return status;
}

class CapiStack : public L3Fixture {
  protected:
    // The links go first, as the driver's own clean-up releases them before
    // layer 1; then layer 1 goes, with the chip or, in the tests that run
    // without one, as the clean-up releases it (an activation asked for
    // keeps its T3 armed until then).
    ~CapiStack() override {
        if (client_ == Client::Kernel) {
            in_thread([&] {
                EXPECT_EQ(ISDNORVA_capi_release(capi.get(), applid_), 0);
                run_tasks();
            });
        }
        if (client_ == Client::Win32) {
            // Closing the handle releases the application and ends its wait.
            in_thread([&] {
                EXPECT_TRUE(win32_->CloseHandle(handle_));
                run_tasks();
            });
            EXPECT_EQ(wait_.status(), STATUS_CANCELLED);
            in_thread([&] { StopDriverThread(capi.get(), &capi->w32_run, &capi->w32_event); });
            win32_.reset();
            EXPECT_EQ(io_->unload_driver("ISDNORVA"), STATUS_SUCCESS);
            io_.reset();
            g_control_entry = nullptr;
        }
        if (client_ != Client::AtTheInterface) {
            pstCapiEntry = nullptr;
        }
        if (started) {
            in_thread([&] {
                run_tasks();
                orva::fuzz::LapdStack::release_links(context.get());
                run_tasks();
            });
        }
        if (layer1_ != nullptr) {
            layer1_.reset();
        } else if (started) {
            in_thread([&] { L1_Release(context.get()); });
        }
        in_thread([&] { run_tasks(); });
        t12_.reset();
        t21_.reset();
        net_.reset();
    }

    void build() {
        boot(6);
        card->controller = kController;
        std::string text = orva::models::testing::kTwoBuses;
        text.replace(text.find("EXTRA"), 5, "");
        net_ = std::make_unique<orva::models::Network>(
            kernel, orva::machine_desc::RawSection{nlohmann::json::parse(text), "/network"},
            "test.json", 1);
        layer1_ = std::make_unique<LineLayer1>(context.get(), net_->line("A"));
        t12_ = std::make_unique<ScriptTerminal>(kernel, net_->line("A"), "12", 0x1212);
        t21_ = std::make_unique<ScriptTerminal>(kernel, net_->line("B"), "21", 0x2121);
        for (ScriptTerminal* t : {t12_.get(), t21_.get()}) {
            t->request_tei();
            run_ms(100);
            ASSERT_TRUE(t->tei().has_value());
            t->establish();
            run_ms(100);
        }
    }

    // The application manager around the started card, and one application
    // of a kernel client or a Win32 program on it that listens with every
    // info bit.
    void use_client(Client client) {
        in_thread([&] {
            capi->next_applid = 1;
            capi->next_controller = kController + 1;
            for (LockedList* list :
                 {&capi->free_nodes, &capi->pots_queue, &capi->w32_queue, &capi->mlp_queue}) {
                InitLockedList(list);
            }
            for (KEVENT* event :
                 {&capi->thread_event, &capi->pots_event, &capi->w32_event, &capi->mlp_event}) {
                KeInitializeEvent(event, SynchronizationEvent, FALSE);
            }
            for (NotifyNode& node : nodes_) {
                ExInterlockedInsertTailList(&capi->free_nodes.head, &node.link,
                                            &capi->free_nodes.lock);
            }
            card->started = 1;
            card->info |= 1; // passive
            capi->cards[0] = card.get();
            capi->controller_of[0] = kController;
            pstCapiEntry = capi.get();
        });
        if (client == Client::Kernel) {
            in_thread([&] {
                Context* application = nullptr;
                ASSERT_EQ(ISDNORVA_capi_register(capi.get(), 3072, 2, 7, 2048, &application,
                                                 &applid_, NOT_NAMED, nullptr, SLOTS_DESCENDING),
                          0);
            });
        } else {
            open_device();
        }
        ASSERT_NE(applid_, 0);
        client_ = client;
        // Every info bit; calls of any CIP and speech offered.
        put(message(CW_LISTEN_REQ, 1, kController, {0xFF, 3, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        ASSERT_EQ(of(CW_LISTEN_CONF).size(), 1u);
        up.clear();
    }

    // The driver's control device with the Win32 interface and its
    // completion thread; the program opens it, registers and waits.
    void open_device() {
        g_control_entry = capi.get();
        io_ = std::make_unique<orva::io::IoManager>(kernel);
        ASSERT_EQ(io_->load_driver("ISDNORVA", &control_entry), STATUS_SUCCESS);
        in_thread([&] {
            HANDLE thread = nullptr;
            ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                           &W32_routine, capi.get()),
                      STATUS_SUCCESS);
            ZwClose(thread);
            KeWaitForSingleObject(&capi->thread_event, Executive, KernelMode, FALSE, nullptr);
        });
        win32_ = std::make_unique<orva::io::Win32Client>(*io_, orva::io::Privilege::User);
        in_thread([&] {
            handle_ = win32_->CreateFileA(orva::kWin32DevicePath);
            orva::CapiRegisterBlock block{};
            block.params = {3072, 2, 7, 2048};
            Bytes out(2, 0);
            ASSERT_EQ(control(orva::IOCTL_ORVA_CAPI_REGISTER_ID, &block, sizeof block, &out),
                      STATUS_SUCCESS);
            applid_ = capi_get_u16(out.data());
            start_wait();
        });
    }

    // One request on the program's handle, answered at once.
    NTSTATUS control(ULONG code, const void* in, ULONG in_length, Bytes* out = nullptr,
                     ULONG* bytes = nullptr) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        orva::io::Overlapped ov{};
        ov.hEvent = &event;
        win32_->DeviceIoControl(handle_, code, in, in_length,
                                out != nullptr ? out->data() : nullptr,
                                out != nullptr ? static_cast<ULONG>(out->size()) : 0, nullptr, &ov);
        EXPECT_NE(ov.Status.Status, STATUS_PENDING) << std::hex << code;
        if (bytes != nullptr) {
            *bytes = static_cast<ULONG>(ov.Status.Information);
        }
        return ov.Status.Status;
    }

    // The program's wait for a message, answered by the completion thread.
    struct Wait {
        KEVENT event;
        orva::io::Overlapped ov;
        u16 length; // of the waiting message, when one was there at once
        NTSTATUS status() const { return ov.Status.Status; }
    };
    void start_wait() {
        KeInitializeEvent(&wait_.event, NotificationEvent, FALSE);
        wait_.ov = orva::io::Overlapped{};
        wait_.ov.hEvent = &wait_.event;
        win32_->DeviceIoControl(handle_, orva::IOCTL_ORVA_CAPI_WAIT_FOR_SIGNAL, &applid_, 2,
                                &wait_.length, 2, nullptr, &wait_.ov);
    }

    // A message for the client's application, its DATA_B3_REQ's data
    // behind it for the Win32 program (and Data64 for the kernel client).
    NTSTATUS send(Bytes m) {
        capi_put_u16(m.data() + 2, applid_);
        if (client_ == Client::Kernel) {
            return ISDNORVA_capi_put_message(capi.get(), applid_, m.data(),
                                             static_cast<u32>(m.size())) == 0
                       ? STATUS_SUCCESS
                       : STATUS_UNSUCCESSFUL;
        }
        if (Up{m, {}}.word() == CW_DATA_B3_REQ && m.size() >= DATA_B3_SIZE_64) {
            const auto* data = reinterpret_cast<const u8*>(
                static_cast<std::uintptr_t>(capi_get_u64(m.data() + DATA_B3_OFFSET_DATA64)));
            m.resize(DATA_B3_SIZE_32);
            capi_put_u16(m.data(), DATA_B3_SIZE_32);
            m.insert(m.end(), data, data + capi_get_u16(m.data() + DATA_B3_OFFSET_LENGTH));
        }
        return control(orva::IOCTL_ORVA_CAPI_PUT_MESSAGE_ID, m.data(),
                       static_cast<ULONG>(m.size()));
    }

    // What the client's application gets, answering DATA_B3_IND. The Win32
    // program gets its messages only once its wait has been answered.
    void fetch() {
        for (;;) {
            Up u;
            if (client_ == Client::Kernel) {
                const u8* m = nullptr;
                if (ISDNORVA_capi_get_message(capi.get(), applid_, &m) != 0) {
                    return;
                }
                u.m.assign(m, m + capi_get_u16(m));
                if (u.word() == CW_DATA_B3_IND) {
                    const auto* data = reinterpret_cast<const u8*>(
                        static_cast<std::uintptr_t>(capi_get_u64(m + DATA_B3_OFFSET_DATA64)));
                    u.data.assign(data, data + u.u16_at(16));
                }
            } else {
                if (wait_.status() != STATUS_SUCCESS) {
                    return; // still waiting, or ended by the closing handle
                }
                Bytes buffer(4096, 0);
                ULONG bytes = 0;
                const NTSTATUS status =
                    control(orva::IOCTL_ORVA_CAPI_GET_MESSAGE_ID, &applid_, 2, &buffer, &bytes);
                if (status != STATUS_SUCCESS) {
                    EXPECT_EQ(status, STATUS_NO_MESSAGE_WAITING);
                    start_wait();
                    return;
                }
                const u16 length = capi_get_u16(buffer.data());
                u.m.assign(buffer.begin(), buffer.begin() + length);
                u.data.assign(buffer.begin() + length, buffer.begin() + bytes);
            }
            if (u.word() == CW_DATA_B3_IND) {
                EXPECT_EQ(u.data.size(), u.u16_at(16));
                received.insert(received.end(), u.data.begin(), u.data.end());
                if (answer_data) {
                    EXPECT_EQ(send(message(CW_DATA_B3_RESP, u.u16_at(6), u.address(),
                                           {u.m[18], u.m[19]})),
                              STATUS_SUCCESS);
                }
            }
            up.push_back(std::move(u));
        }
    }

    // Runs every task; what goes to Interface_routine is the application's.
    void run_tasks() {
        ORVA100_Context* c = context.get();
        if (client_ != Client::AtTheInterface) {
            do {
                while (PLIST_ENTRY entry =
                           ExInterlockedRemoveHeadList(&c->task_list.head, &c->task_list.lock)) {
                    KS_buffer* buffer = CONTAINING_RECORD(entry, KS_buffer, queue_entry);
                    buffer->routine(c, buffer);
                }
                fetch();
            } while (!IsListEmpty(&c->task_list.head));
            return;
        }
        while (PLIST_ENTRY entry =
                   ExInterlockedRemoveHeadList(&c->task_list.head, &c->task_list.lock)) {
            KS_buffer* buffer = CONTAINING_RECORD(entry, KS_buffer, queue_entry);
            if (buffer->routine == L3_routine && buffer->task_origin == ORIGIN_PLCI &&
                buffer->task_event == L3_REQUEST_SETUP) {
                setups.emplace_back(buffer->data, buffer->data + buffer->length);
            }
            if (buffer->routine == L3_routine && buffer->task_origin == ORIGIN_PLCI &&
                buffer->task_event == L3_REQUEST_INFORMATION) {
                informations.emplace_back(buffer->data, buffer->data + buffer->length);
            }
            if (buffer->routine == L3_routine && buffer->task_origin == ORIGIN_PLCI &&
                buffer->task_event == L3_REQUEST_CLEARING && hold_clearings) {
                ++clearings;
                deallocate_buffer(c, buffer);
                continue;
            }
            if (buffer->routine == L1_routine && buffer->task_event == L1_REQ_DTMF) {
                dtmf.push_back(
                    {buffer->address.channel, Bytes(buffer->data, buffer->data + buffer->length)});
            }
            if (buffer->routine == Interface_routine) {
                const u16 length = static_cast<u16>(buffer->data[0] | buffer->data[1] << 8);
                Up u{Bytes(buffer->data, buffer->data + length),
                     Bytes(buffer->data + length, buffer->data + buffer->length)};
                const bool answer = u.word() == CW_DATA_B3_IND && answer_data;
                if (u.word() == CW_DATA_B3_IND) {
                    received.insert(received.end(), u.data.begin(), u.data.end());
                }
                up.push_back(std::move(u));
                deallocate_buffer(c, buffer);
                if (answer) {
                    // The application takes the data and answers.
                    const Up& ind = up.back();
                    EXPECT_EQ(ORVA100_PutMsg(c, message(CW_DATA_B3_RESP, ind.u16_at(6),
                                                        ind.address(), {ind.m[18], ind.m[19]})
                                                    .data()),
                              STATUS_SUCCESS);
                }
            } else {
                buffer->routine(c, buffer);
            }
        }
    }
    void run_ms(std::int64_t ms) {
        for (std::int64_t at = 0; at < ms; at += 2) {
            kernel.run_for(2 * orva::kernel::kUnitsPerMillisecond);
            in_thread([&] { run_tasks(); });
        }
    }

    NTSTATUS put(const Bytes& m) {
        NTSTATUS status = 0;
        in_thread([&] {
            status = client_ == Client::AtTheInterface ? ORVA100_PutMsg(context.get(), m.data())
                                                       : send(m);
            run_tasks();
        });
        return status;
    }

    // The messages of a command word since `from`.
    std::vector<Up> of(u16 word, std::size_t from = 0) const {
        std::vector<Up> out;
        for (std::size_t i = from; i < up.size(); ++i) {
            if (up[i].word() == word) {
                out.push_back(up[i]);
            }
        }
        return out;
    }
    std::vector<u16> words() const {
        std::vector<u16> out;
        for (const Up& u : up) {
            if (u.word() != CW_INFO_IND && u.word() != CW_DATA_B3_IND &&
                u.word() != CW_DATA_B3_CONF) {
                out.push_back(u.word());
            }
        }
        return out;
    }

    // Every message built re-encodes to itself.
    void expect_layouts() {
#if defined(ORVA_HAVE_LIBCAPI20)
        for (const Up& u : up) {
            if (u.m[4] == 0xFF) {
                continue; // MANUFACTURER messages have the driver's own layout
            }
            EXPECT_EQ(orva::test::capi20_reencode(u.m), u.m)
                << "message 0x" << std::hex << u.word();
        }
#endif
    }

    // The DATA_B3_REQ of `data` with the handle.
    void send_data(u32 ncci, const Bytes& data, u16 handle) {
        Bytes m = header(DATA_B3_SIZE_64, CW_DATA_B3_REQ, handle, ncci);
        m[16] = static_cast<u8>(data.size());
        m[17] = static_cast<u8>(data.size() >> 8);
        m[18] = static_cast<u8>(handle);
        m[19] = static_cast<u8>(handle >> 8);
        const auto pointer = reinterpret_cast<std::uintptr_t>(data.data());
        for (int i = 0; i < 8; ++i) {
            m[22 + i] = static_cast<u8>(pointer >> (8 * i));
        }
        EXPECT_EQ(put(m), STATUS_SUCCESS);
    }

    // An outgoing call up to CONNECT_ACTIVE_IND; its PLCI address.
    u32 dial(const std::string& number, const Bytes& protocol) {
        EXPECT_EQ(put(connect_req(2, number, protocol)), STATUS_SUCCESS);
        run_ms(1500);
        const auto conf = of(CW_CONNECT_CONF);
        EXPECT_EQ(conf.size(), 1u);
        if (conf.empty()) {
            return 0;
        }
        EXPECT_EQ(conf[0].u16_at(12), 0);
        return conf[0].address();
    }

    // Every free buffer of pool 0 taken, leaving `left` free, as a pool
    // short of buffers would be; and given back.
    std::vector<KS_buffer*> empty_pool0(std::size_t left = 0) {
        std::vector<KS_buffer*> taken;
        in_thread([&] {
            while (KS_buffer* buffer = allocate_buffer(context.get(), POOL_D)) {
                taken.push_back(buffer);
            }
            for (; left != 0 && !taken.empty(); --left) {
                deallocate_buffer(context.get(), taken.back());
                taken.pop_back();
            }
        });
        return taken;
    }
    void refill_pool0(std::vector<KS_buffer*>& taken) {
        in_thread([&] {
            for (KS_buffer* buffer : taken) {
                deallocate_buffer(context.get(), buffer);
            }
        });
        taken.clear();
    }

    bool contains(const Bytes& stream, const Bytes& part) const {
        return std::search(stream.begin(), stream.end(), part.begin(), part.end()) != stream.end();
    }

    std::unique_ptr<orva::models::Network> net_;
    std::unique_ptr<LineLayer1> layer1_;
    std::unique_ptr<ScriptTerminal> t12_, t21_;
    std::vector<Up> up;
    Bytes received;
    bool answer_data = true; // DATA_B3_IND answered at once with DATA_B3_RESP
    Client client_ = Client::AtTheInterface;
    u16 applid_ = 0;
    std::unique_ptr<orva::io::IoManager> io_;
    std::unique_ptr<orva::io::Win32Client> win32_;
    orva::io::Handle handle_{};
    Wait wait_{};
    NotifyNode nodes_[NOTIFY_NODES] = {};
    std::vector<Bytes> setups;       // the elements of each set-up request to layer 3
    std::vector<Bytes> informations; // and of each information request
    struct Dtmf {
        u8 channel;
        Bytes data; // the digit, the tone and gap durations
    };
    std::vector<Dtmf> dtmf; // each DTMF digit for layer 1
    // Clearing requests to layer 3 are counted and kept from it.
    bool hold_clearings = false;
    int clearings = 0;
};

Bytes pattern(std::size_t n, u8 seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<u8>(0x10 + (seed + i * 7) % 0xE0); // never 0xFF, the idle octet
    }
    return out;
}

// ---- outgoing calls with data, cleared from either side

enum class Clears : u8 { Application, Peer };

struct DataCall {
    const char* name;
    const char* number;
    u16 b1, b2;
    Clears clears;
    Client client = Client::AtTheInterface;
};

class DataCalls : public CapiStack, public ::testing::WithParamInterface<DataCall> {};

TEST_P(DataCalls, CarryDataBothWaysByteForByte) {
    const DataCall& c = GetParam();
    build();
    if (c.client != Client::AtTheInterface) {
        use_client(c.client);
    }
    t21_->on_setup = OnSetup::Answer;
    const u32 plci = dial(c.number, b_protocol(c.b1, c.b2, 0));
    ASSERT_EQ(of(CW_CONNECT_ACTIVE_IND).size(), 1u);
    if (c.client != Client::AtTheInterface) {
        EXPECT_EQ(of(CW_CONNECT_ACTIVE_IND)[0].u16_at(2), applid_) << "from the manager's ring";
    }
    // The progress of the call as message-type INFO_INDs, numbered 0.
    std::vector<u16> progress;
    for (const Up& info : of(CW_INFO_IND)) {
        if (info.u16_at(12) & 0x8000) {
            progress.push_back(info.u16_at(12));
            EXPECT_EQ(info.u16_at(6), 0);
        }
    }
    EXPECT_EQ(progress, (std::vector<u16>{0x8002, 0x8001}));
    put(message(CW_CONNECT_ACTIVE_RESP, 1, plci));
    put(message(CW_CONNECT_B3_REQ, 2, plci, {0}));
    ASSERT_EQ(of(CW_CONNECT_B3_ACTIVE_IND).size(), 1u);
    const u32 ncci = of(CW_CONNECT_B3_ACTIVE_IND)[0].address();
    EXPECT_EQ(ncci, plci | 1u << 16);
    // A second CONNECT_B3_REQ is refused; the connection carries on.
    put(message(CW_CONNECT_B3_REQ, 3, plci, {0}));
    ASSERT_EQ(of(CW_CONNECT_B3_CONF).size(), 2u);
    EXPECT_EQ(of(CW_CONNECT_B3_CONF)[1].u16_at(12), INFO_NOT_IN_STATE);

    // Three blocks at once, faster than the line: held, sent in turn, each
    // confirmed once it went out.
    const Bytes blocks[3] = {pattern(200, 1), pattern(160, 2), pattern(120, 3)};
    for (u16 i = 0; i < 3; ++i) {
        send_data(ncci, blocks[i], static_cast<u16>(0x40 + i));
    }
    EXPECT_TRUE(of(CW_DATA_B3_CONF).empty()) << "confirmed before it was sent";
    run_ms(400);
    const auto confs = of(CW_DATA_B3_CONF);
    ASSERT_EQ(confs.size(), 3u);
    for (u16 i = 0; i < 3; ++i) {
        EXPECT_EQ(confs[i].u16_at(12), 0x40 + i);
        EXPECT_EQ(confs[i].u16_at(14), 0);
    }
    const bool echo = std::string(c.number) == "33";
    Bytes all;
    for (const Bytes& b : blocks) {
        all.insert(all.end(), b.begin(), b.end());
    }
    if (echo) {
        EXPECT_TRUE(contains(received, all));
    } else {
        EXPECT_TRUE(contains(t21_->b_in[*t21_->channel() - 1], all));
        t21_->send_b(blocks[0]);
        run_ms(100);
        // HDLC from a terminal that sends raw octets carries no frame.
        if (c.b1 == 1) {
            EXPECT_TRUE(contains(received, blocks[0]));
        }
    }
    if (c.b1 != 1) {
        // Each HDLC frame comes back as one DATA_B3_IND with a handle of its own.
        const auto inds = of(CW_DATA_B3_IND);
        if (echo) {
            ASSERT_EQ(inds.size(), 3u);
            for (u16 i = 0; i < 3; ++i) {
                EXPECT_EQ(inds[i].data, blocks[i]);
                EXPECT_EQ(inds[i].u16_at(18), i);
            }
        }
    }

    const std::size_t mark = up.size();
    if (c.clears == Clears::Application) {
        put(message(CW_DISCONNECT_REQ, 9, plci, {0}));
    } else {
        ASSERT_TRUE(t21_->offered().has_value());
        t21_->disconnect(*t21_->offered(), true, 16);
    }
    run_ms(500);
    ASSERT_EQ(of(CW_DISCONNECT_B3_IND, mark).size(), 1u);
    put(message(CW_DISCONNECT_B3_RESP, 10, ncci));
    run_ms(500);
    const auto disc = of(CW_DISCONNECT_IND, mark);
    ASSERT_EQ(disc.size(), 1u);
    // The network's cause when the peer cleared; a clearing of our own is normal.
    EXPECT_EQ(disc[0].u16_at(12), c.clears == Clears::Peer ? 0x3410 : 0);
    put(message(CW_DISCONNECT_RESP, 11, plci));
    EXPECT_EQ(context->cst[plci >> 8 & 0xFF].plci_part.plci_state, 0);
    EXPECT_EQ(net_->exchange().calls(), 0u);
    expect_layouts();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, DataCalls,
    ::testing::Values(
        DataCall{"TransparentEcho", "33", 1, 1, Clears::Application},
        DataCall{"HdlcEcho", "33", 0, 1, Clears::Application},
        DataCall{"TransparentToATerminal", "21", 1, 1, Clears::Peer},
        DataCall{"HdlcEchoForAKernelClient", "33", 0, 1, Clears::Application, Client::Kernel},
        DataCall{"TransparentToATerminalForAKernelClient", "21", 1, 1, Clears::Peer,
                 Client::Kernel},
        DataCall{"HdlcEchoForAWin32Client", "33", 0, 1, Clears::Application, Client::Win32},
        DataCall{"TransparentToATerminalForAWin32Client", "21", 1, 1, Clears::Peer, Client::Win32}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the logical connection of an active call, torn down and set up again

TEST_F(CapiStack, LogicalConnectionComesAndGoesUnderTheCall) {
    build();
    const u32 plci = dial("33", b_protocol(1, 1, 0));
    ASSERT_EQ(of(CW_CONNECT_ACTIVE_IND).size(), 1u);
    put(message(CW_CONNECT_B3_REQ, 2, plci, {0}));
    const u32 ncci = plci | 1u << 16;
    // While a B channel carries the call the loop cannot be switched on.
    const u32 loop_on = orva::MANU_ORVA_LOOP_ON;
    EXPECT_EQ(put(message(CW_MANUFACTURER_REQ, 3, kController,
                          {static_cast<u8>(loop_on), static_cast<u8>(loop_on >> 8),
                           static_cast<u8>(loop_on >> 16), static_cast<u8>(loop_on >> 24)})),
              static_cast<NTSTATUS>(PUTMSG_LOOP_REFUSED));
    put(message(CW_RESET_B3_REQ, 4, ncci, {0}));
    ASSERT_EQ(of(CW_RESET_B3_CONF).size(), 1u);
    EXPECT_EQ(of(CW_RESET_B3_CONF)[0].u16_at(12), INFO_RESET_UNSUPPORTED);
    // That refusal was the reset's alone: data sent next is confirmed as sent.
    const Bytes first = pattern(20, 3);
    send_data(ncci, first, 0x55);
    run_ms(100);
    ASSERT_EQ(of(CW_DATA_B3_CONF).size(), 1u);
    EXPECT_EQ(of(CW_DATA_B3_CONF)[0].u16_at(12), 0x55);
    EXPECT_EQ(of(CW_DATA_B3_CONF)[0].u16_at(14), 0);
    // The B protocol of a call changes only while it has no logical
    // connection.
    Bytes refused = b_protocol(9, 1, 0), taken = b_protocol(0, 1, 0);
    put(message(CW_SELECT_B_PROTOCOL_REQ, 5, plci, taken));
    ASSERT_EQ(of(CW_SELECT_B_PROTOCOL_CONF).size(), 1u);
    EXPECT_EQ(of(CW_SELECT_B_PROTOCOL_CONF)[0].u16_at(12), INFO_NOT_IN_STATE);
    EXPECT_EQ(context->cst[plci >> 8 & 0xFF].plci_part.b1_protocol, 1);

    put(message(CW_DISCONNECT_B3_REQ, 8, ncci, {0}));
    ASSERT_EQ(of(CW_DISCONNECT_B3_CONF).size(), 1u);
    EXPECT_EQ(of(CW_DISCONNECT_B3_CONF)[0].u16_at(12), 0);
    ASSERT_EQ(of(CW_DISCONNECT_B3_IND).size(), 1u);
    EXPECT_EQ(of(CW_DISCONNECT_B3_IND)[0].u16_at(12), 0);
    // Data for a connection that is going is refused, not left unanswered.
    const Bytes late = pattern(10, 4);
    send_data(ncci, late, 0x77);
    ASSERT_EQ(of(CW_DATA_B3_CONF).size(), 2u);
    EXPECT_EQ(of(CW_DATA_B3_CONF)[1].u16_at(12), 0x77);
    EXPECT_EQ(of(CW_DATA_B3_CONF)[1].u16_at(14), INFO_NOT_IN_STATE);
    put(message(CW_DISCONNECT_B3_RESP, 9, ncci));
    run_ms(100);
    EXPECT_TRUE(of(CW_DISCONNECT_IND).empty()) << "the call outlives its logical connection";

    // A B protocol this stack does not carry is refused; a known one taken,
    // and the channel runs it: HDLC frames come back from the echo whole.
    put(message(CW_SELECT_B_PROTOCOL_REQ, 6, plci, refused));
    put(message(CW_SELECT_B_PROTOCOL_REQ, 7, plci, taken));
    const auto selected = of(CW_SELECT_B_PROTOCOL_CONF);
    ASSERT_EQ(selected.size(), 3u);
    EXPECT_EQ(selected[1].u16_at(12), INFO_B1_UNSUPPORTED);
    EXPECT_EQ(selected[2].u16_at(12), 0);
    EXPECT_EQ(context->cst[plci >> 8 & 0xFF].plci_part.b1_protocol, 0);
    put(message(CW_CONNECT_B3_REQ, 10, plci, {0}));
    ASSERT_EQ(of(CW_CONNECT_B3_ACTIVE_IND).size(), 2u);
    const std::size_t echoed = of(CW_DATA_B3_IND).size();
    const Bytes data = pattern(100, 5);
    send_data(ncci, data, 1);
    run_ms(200);
    const auto frames = of(CW_DATA_B3_IND);
    ASSERT_EQ(frames.size(), echoed + 1);
    EXPECT_EQ(frames.back().data, data);
    put(message(CW_DISCONNECT_REQ, 11, plci, {0}));
    run_ms(500);
    put(message(CW_DISCONNECT_B3_RESP, 12, ncci));
    run_ms(500);
    ASSERT_EQ(of(CW_DISCONNECT_IND).size(), 1u);
    put(message(CW_DISCONNECT_RESP, 13, plci));
    expect_layouts();
}

// The network clears the call while the application's own DISCONNECT_B3
// waits for its DISCONNECT_B3_RESP: the response takes the clearing through
// at once, and the dying call takes no new logical connection.
TEST_F(CapiStack, ANetworkClearingAfterTheApplicationsDisconnectB3GoesThrough) {
    build();
    t21_->on_setup = OnSetup::Answer;
    const u32 plci = dial("21", b_protocol(1, 1, 0));
    put(message(CW_CONNECT_B3_REQ, 2, plci, {0}));
    ASSERT_EQ(of(CW_CONNECT_B3_ACTIVE_IND).size(), 1u);
    const u32 ncci = plci | 1u << 16;
    put(message(CW_DISCONNECT_B3_REQ, 3, ncci, {0}));
    ASSERT_EQ(of(CW_DISCONNECT_B3_IND).size(), 1u);
    ASSERT_TRUE(t21_->offered().has_value());
    t21_->disconnect(*t21_->offered(), true, 16);
    run_ms(200);
    EXPECT_TRUE(of(CW_DISCONNECT_IND).empty()) << "before DISCONNECT_B3_RESP";
    put(message(CW_DISCONNECT_B3_RESP, 4, ncci));
    put(message(CW_CONNECT_B3_REQ, 5, plci, {0}));
    ASSERT_EQ(of(CW_CONNECT_B3_CONF).size(), 2u);
    EXPECT_EQ(of(CW_CONNECT_B3_CONF)[1].u16_at(12), INFO_NOT_IN_STATE);
    run_ms(500);
    ASSERT_EQ(of(CW_DISCONNECT_IND).size(), 1u);
    EXPECT_EQ(of(CW_DISCONNECT_IND)[0].u16_at(12), 0x3410);
    put(message(CW_DISCONNECT_RESP, 6, plci));
    EXPECT_EQ(net_->exchange().calls(), 0u);
    expect_layouts();
}

// A call and its logical connection tell the driver log each change of
// their state by name, and an event their state leaves alone.
TEST_F(CapiStack, TheMachinesOfACallTellTheDriverLogTheirStates) {
    build();
    trace_states();
    const u32 plci = dial("33", b_protocol(1, 1, 0));
    put(message(CW_CONNECT_RESP, 2, plci, {0, 0})); // an outgoing call takes none
    put(message(CW_CONNECT_B3_REQ, 3, plci, {0}));
    const u32 ncci = plci | 1u << 16;
    put(message(CW_DISCONNECT_B3_REQ, 4, ncci, {0}));
    put(message(CW_DISCONNECT_B3_RESP, 5, ncci));
    put(message(CW_DISCONNECT_REQ, 6, plci, {0}));
    run_ms(500);
    put(message(CW_DISCONNECT_RESP, 7, plci));
    const std::string p = "PLCI " + std::to_string(plci >> 8 & 0xFF) + ": ";
    EXPECT_EQ(
        orva::test::queued_texts(capi->log, "PLCI"),
        (std::vector<std::string>{
            p + "IDLE -> CONNECT_REQ", p + "CONNECT_REQ -> OUTGOING", p + "OUTGOING -> ACTIVE",
            p + "CONNECT_RESP not handled in ACTIVE", p + "ACTIVE -> CLEARING",
            p + "CLEARING -> DISCONNECT_IND_SENT", p + "DISCONNECT_IND_SENT -> IDLE"}));
    const std::string n = "NCCI " + std::to_string(plci >> 8 & 0xFF) + ": ";
    EXPECT_EQ(
        orva::test::queued_texts(capi->log, "NCCI"),
        (std::vector<std::string>{n + "NONE -> CONNECT_B3_REQ", n + "CONNECT_B3_REQ -> WAITING",
                                  n + "WAITING -> ACTIVE", n + "ACTIVE -> DISCONNECT_ASKED",
                                  n + "DISCONNECT_ASKED -> DISCONNECT_B3_IND_SENT",
                                  n + "DISCONNECT_B3_IND_SENT -> NONE"}));
}

// ---- every DATA_B3_REQ is confirmed, whatever its connection's state

struct DataState {
    const char* name;
    bool call; // an active call below the connection
    u8 ncci;   // the connection's state when the request comes
    u16 info;  // the Info of its DATA_B3_CONF
};

class DataB3States : public CapiStack, public ::testing::WithParamInterface<DataState> {};

TEST_P(DataB3States, ConfirmEveryRequestWithItsAnswer) {
    const DataState& c = GetParam();
    build();
    u32 plci = kController | 1u << 8;
    cst* record = nullptr;
    if (c.call) {
        plci = dial("33", b_protocol(1, 1, 0));
        put(message(CW_CONNECT_B3_REQ, 2, plci, {0}));
        ASSERT_EQ(of(CW_CONNECT_B3_ACTIVE_IND).size(), 1u);
        record = &context->cst[plci >> 8 & 0xFF];
        ASSERT_EQ(record->ncci.state, NCCI_ACTIVE);
        record->ncci.state = c.ncci;
    }
    const Bytes data = pattern(40, 9);
    send_data(plci | 1u << 16, data, 0x42);
    run_ms(200);
    const auto confs = of(CW_DATA_B3_CONF);
    ASSERT_EQ(confs.size(), 1u);
    EXPECT_EQ(confs[0].u16_at(2), kAppl);
    EXPECT_EQ(confs[0].address(), plci | 1u << 16);
    EXPECT_EQ(confs[0].u16_at(12), 0x42);
    EXPECT_EQ(confs[0].u16_at(14), c.info);
    if (record != nullptr) {
        record->ncci.state = NCCI_ACTIVE;
        put(message(CW_DISCONNECT_REQ, 3, plci, {0}));
        run_ms(500);
    }
    expect_layouts();
}

INSTANTIATE_TEST_SUITE_P(
    States, DataB3States,
    ::testing::Values(DataState{"NoCall", false, NCCI_NONE, INFO_NOT_IN_STATE},
                      DataState{"NoConnection", true, NCCI_NONE, INFO_NOT_IN_STATE},
                      DataState{"ConnectB3Asked", true, NCCI_CONNECT_REQ, INFO_NOT_IN_STATE},
                      DataState{"ConnectB3Offered", true, NCCI_IND_SENT, INFO_NOT_IN_STATE},
                      DataState{"WaitingForActivation", true, NCCI_WAITING, INFO_NOT_IN_STATE},
                      DataState{"DisconnectB3Asked", true, NCCI_DISC_ASKED, INFO_NOT_IN_STATE},
                      DataState{"DisconnectB3Indicated", true, NCCI_DISC_IND_SENT,
                                INFO_NOT_IN_STATE},
                      DataState{"Active", true, NCCI_ACTIVE, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- received data the application does not answer waits for its window

TEST_F(CapiStack, UnansweredDataWaitsForTheApplicationsWindow) {
    build();
    in_thread([&] { AddUser(card.get(), kAppl, 2, 3, 2048); }); // a window of three blocks
    answer_data = false;
    const u32 plci = dial("33", b_protocol(0, 1, 0));
    put(message(CW_CONNECT_ACTIVE_RESP, 1, plci));
    put(message(CW_CONNECT_B3_REQ, 2, plci, {0}));
    ASSERT_EQ(of(CW_CONNECT_B3_ACTIVE_IND).size(), 1u);
    const u32 ncci = plci | 1u << 16;
    std::vector<Bytes> blocks;
    for (u16 i = 0; i < 8; ++i) {
        blocks.push_back(pattern(30 + 10 * i, static_cast<u8>(i)));
        send_data(ncci, blocks.back(), i);
    }
    run_ms(600);
    ASSERT_EQ(of(CW_DATA_B3_CONF).size(), 8u) << "the echo took every block";
    cst& record = context->cst[plci >> 8 & 0xFF];
    EXPECT_EQ(of(CW_DATA_B3_IND).size(), 3u);
    EXPECT_EQ(GetQueueCount(&record.ncci.queue[1]), 5u);
    // Each answer lets exactly one more block through, in the order
    // received; the first ones come while pool 0 is empty and count the
    // same.
    for (std::size_t answered = 0; answered < 8; ++answered) {
        const Up ind = of(CW_DATA_B3_IND)[answered];
        std::vector<KS_buffer*> taken = answered < 2 ? empty_pool0() : std::vector<KS_buffer*>{};
        EXPECT_EQ(put(message(CW_DATA_B3_RESP, ind.u16_at(6), ncci, {ind.m[18], ind.m[19]})),
                  STATUS_SUCCESS);
        refill_pool0(taken);
        EXPECT_EQ(of(CW_DATA_B3_IND).size(), std::min<std::size_t>(answered + 4, 8));
    }
    const auto inds = of(CW_DATA_B3_IND);
    ASSERT_EQ(inds.size(), 8u);
    for (u16 i = 0; i < 8; ++i) {
        EXPECT_EQ(inds[i].data, blocks[i]);
        EXPECT_EQ(inds[i].u16_at(18), i);
    }
    // With the window open again, data goes straight through.
    const Bytes last = pattern(50, 9);
    send_data(ncci, last, 9);
    run_ms(100);
    ASSERT_EQ(of(CW_DATA_B3_IND).size(), 9u);
    EXPECT_EQ(of(CW_DATA_B3_IND).back().data, last);

    put(message(CW_DISCONNECT_REQ, 3, plci, {0}));
    run_ms(500);
    put(message(CW_DISCONNECT_B3_RESP, 4, ncci));
    run_ms(500);
    put(message(CW_DISCONNECT_RESP, 5, plci));
    EXPECT_EQ(GetQueueCount(&record.ncci.queue[1]), 0u);
    in_thread([&] { DelUser(card.get(), kAppl); });
    expect_layouts();
}

// The connection's messages that find pool 0 empty wait for a buffer and
// follow in their order, received data behind them; none is lost.
TEST_F(CapiStack, ConnectionMessagesThatFindPoolZeroEmptyFollowInOrder) {
    build();
    const u32 plci = dial("33", b_protocol(0, 1, 0));
    put(message(CW_CONNECT_ACTIVE_RESP, 1, plci));
    const u32 ncci = plci | 1u << 16;
    // The request takes pool 0's last buffer; what it leaves free when it
    // is done is taken at once.
    auto starved = [&](const Bytes& request) {
        std::vector<KS_buffer*> taken = empty_pool0(1);
        EXPECT_EQ(put(request), STATUS_SUCCESS);
        std::vector<KS_buffer*> rest = empty_pool0();
        taken.insert(taken.end(), rest.begin(), rest.end());
        return taken;
    };
    std::size_t from = up.size();
    std::vector<KS_buffer*> taken = starved(message(CW_CONNECT_B3_REQ, 2, plci, {0}));
    // A block sent and echoed meanwhile: its DATA_B3_CONF travels in its
    // own buffer, and the echo waits behind the activation.
    const Bytes data = pattern(40, 7);
    send_data(ncci, data, 0x55);
    run_ms(200);
    EXPECT_TRUE(of(CW_CONNECT_B3_ACTIVE_IND, from).empty());
    EXPECT_TRUE(of(CW_DATA_B3_IND, from).empty());
    refill_pool0(taken);
    run_ms(50);
    std::vector<u16> words;
    for (std::size_t i = from; i < up.size(); ++i) {
        words.push_back(up[i].word());
    }
    EXPECT_EQ(words, (std::vector<u16>{CW_CONNECT_B3_CONF, CW_CONNECT_B3_ACTIVE_IND,
                                       CW_DATA_B3_CONF, CW_DATA_B3_IND}));
    ASSERT_EQ(of(CW_DATA_B3_IND, from).size(), 1u);
    EXPECT_EQ(of(CW_DATA_B3_IND, from)[0].data, data);
    EXPECT_EQ(of(CW_DATA_B3_CONF, from)[0].u16_at(12), 0x55);
    EXPECT_EQ(of(CW_DATA_B3_CONF, from)[0].u16_at(14), 0);

    from = up.size();
    taken = starved(message(CW_DISCONNECT_B3_REQ, 3, ncci, {0}));
    run_ms(100);
    EXPECT_TRUE(of(CW_DISCONNECT_B3_IND, from).empty());
    refill_pool0(taken);
    run_ms(50);
    ASSERT_EQ(up.size(), from + 2);
    EXPECT_EQ(up[from].word(), CW_DISCONNECT_B3_CONF);
    EXPECT_EQ(up[from + 1].word(), CW_DISCONNECT_B3_IND);
    put(message(CW_DISCONNECT_B3_RESP, 4, ncci));
    put(message(CW_DISCONNECT_REQ, 5, plci, {0}));
    run_ms(500);
    ASSERT_EQ(of(CW_DISCONNECT_IND).size(), 1u);
    put(message(CW_DISCONNECT_RESP, 6, plci));
    expect_layouts();
}

// ---- calls that do not connect: the reason the application gets

// What goes wrong below layer 3's call: nothing (the network clears), the
// network going quiet once it sent CALL PROCEEDING (T310 runs out), or the
// data link lost while the callee rings (the network answers no SABME).
// ReleaseCompleteCause16 is a network that puts cause 16 into every
// RELEASE COMPLETE, whatever the call's cause was.
enum class Below : u8 { Nothing, QuietAfterProceeding, LinkLost, ReleaseCompleteCause16 };

struct Failed {
    const char* name;
    const char* number;
    std::int64_t wait_ms;
    u16 reason;
    Below below = Below::Nothing;
};

class FailedCalls : public CapiStack, public ::testing::WithParamInterface<Failed> {};

TEST_P(FailedCalls, EndWithTheNetworksCause) {
    const Failed& c = GetParam();
    build();
    if (c.below == Below::QuietAfterProceeding) {
        net_->exchange().knobs("A")->silent_after =
            static_cast<u8>(orva::models::q931::Message::CallProceeding);
    }
    if (c.below == Below::ReleaseCompleteCause16) {
        net_->exchange().knobs("A")->extra_elements[MT_RELEASE_COMPLETE] = {{0x08, {0x80, 0x90}}};
    }
    t21_->on_setup = OnSetup::Alert;
    const u32 plci = dial(c.number, b_protocol(1, 1, 0));
    if (c.below == Below::LinkLost) {
        orva::models::LapdLink* link = net_->exchange().link("A", context->tei_config[0].tei);
        ASSERT_NE(link, nullptr);
        link->knobs.ignore_sabme = true;
        link->inject_u(orva::models::lapd::kFrmr, false, false);
    }
    run_ms(c.wait_ms);
    EXPECT_TRUE(of(CW_CONNECT_ACTIVE_IND).empty());
    const auto disc = of(CW_DISCONNECT_IND);
    ASSERT_EQ(disc.size(), 1u);
    EXPECT_EQ(disc[0].address(), plci);
    EXPECT_EQ(disc[0].u16_at(12), c.reason);
    put(message(CW_DISCONNECT_RESP, 5, plci));
    EXPECT_EQ(context->cst[plci >> 8 & 0xFF].l3.call_reference, 0);
    expect_layouts();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FailedCalls,
    ::testing::Values(Failed{"Busy", "30", 500, 0x3411}, Failed{"Rejected", "32", 500, 0x3415},
                      Failed{"BusyAndACauseInTheReleaseComplete", "30", 500, 0x3411,
                             Below::ReleaseCompleteCause16},
                      Failed{"NoAnswer", "31", 6000, 0x3413},
                      Failed{"UnallocatedNumber", "99", 500, 0x3401},
                      Failed{"NetworkQuietAfterCallProceeding", "33", 50000, 0x3303,
                             Below::QuietAfterProceeding},
                      Failed{"DataLinkLostWhileRinging", "21", 5000, 0x3302, Below::LinkLost}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- an offered call refused: the cause of each reject value

struct RejectCase {
    const char* name;
    u16 reject;
    u8 cause;
    bool answered; // a RELEASE COMPLETE goes to the network
};

class RejectedOffers : public CapiStack, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(RejectedOffers, TakeTheCauseOfTheirRejectValue) {
    const RejectCase& c = GetParam();
    build();
    t21_->call(1, "11");
    run_ms(1000);
    const auto offer = of(CW_CONNECT_IND);
    ASSERT_EQ(offer.size(), 1u);
    const u32 plci = offer[0].address();
    const cst& record = context->cst[plci >> 8 & 0xFF];
    put(message(CW_CONNECT_RESP, 1, plci,
                {static_cast<u8>(c.reject), static_cast<u8>(c.reject >> 8), 0, 0, 0, 0, 0}));
    EXPECT_EQ(record.plci_part.clearing_cause, c.cause);
    run_ms(500);
    std::vector<int> causes;
    for (const auto& r : net_->exchange().records()) {
        if (r.line == "A" && r.direction == orva::models::Direction::ToNetwork &&
            r.type == MT_RELEASE_COMPLETE) {
            causes.push_back(r.cause.value_or(0));
        }
    }
    // The offer came by broadcast: cause 88 leaves the bus to the others.
    EXPECT_EQ(causes, c.answered ? std::vector<int>{c.cause} : std::vector<int>{});
    ASSERT_EQ(of(CW_DISCONNECT_IND).size(), 1u);
    put(message(CW_DISCONNECT_RESP, 2, plci));
    expect_layouts();
}

INSTANTIATE_TEST_SUITE_P(Calls, RejectedOffers,
                         ::testing::Values(RejectCase{"CallRejected", 1, 21, true},
                                           RejectCase{"NormalClearing", 2, 16, true},
                                           RejectCase{"UserBusy", 3, 17, true},
                                           RejectCase{"NoChannel", 4, 44, true},
                                           RejectCase{"FacilityRejected", 5, 29, true},
                                           RejectCase{"ChannelUnacceptable", 6, 6, true},
                                           RejectCase{"IncompatibleDestination", 7, 88, false},
                                           RejectCase{"OutOfOrder", 8, 27, true},
                                           RejectCase{"NetworkCause", 0x3495, 21, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- an incoming call, answered

class IncomingCall : public CapiStack, public ::testing::WithParamInterface<Client> {};

TEST_P(IncomingCall, IsOfferedAnsweredAndCarriesData) {
    build();
    if (GetParam() != Client::AtTheInterface) {
        use_client(GetParam());
    }
    t21_->call(1, "11");
    run_ms(1000);
    const auto offer = of(CW_CONNECT_IND);
    ASSERT_EQ(offer.size(), 1u);
    // The stack offers the call to no application; the manager to its listener.
    EXPECT_EQ(offer[0].u16_at(2), GetParam() == Client::AtTheInterface ? 0 : applid_);
    EXPECT_EQ(offer[0].u16_at(12), 1) << "speech";
    // Additional Info: B channel information 0 (the call has B1 or B2),
    // no keypad, user-user or facility data, no sending complete.
    std::size_t at = 14;
    for (int skipped = 0; skipped < 7; ++skipped) {
        at += 1 + offer[0].m.at(at);
    }
    EXPECT_EQ(Bytes(offer[0].m.begin() + static_cast<long>(at), offer[0].m.end()),
              (Bytes{7, 2, 0, 0, 0, 0, 0, 0}));
    const u32 plci = offer[0].address();
    put(message(CW_ALERT_REQ, 1, plci, {0}));
    put(message(CW_ALERT_REQ, 2, plci, {0}));
    const auto alerts = of(CW_ALERT_CONF);
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].u16_at(12), 0);
    EXPECT_EQ(alerts[1].u16_at(12), INFO_ALERT_REPEATED);
    Bytes resp = {0, 0};
    const Bytes protocol = b_protocol(1, 1, 0);
    resp.insert(resp.end(), protocol.begin(), protocol.end());
    resp.insert(resp.end(), {0, 0, 0, 0});
    put(message(CW_CONNECT_RESP, 3, plci, resp));
    run_ms(500);
    ASSERT_EQ(of(CW_CONNECT_ACTIVE_IND).size(), 1u);
    put(message(CW_CONNECT_ACTIVE_RESP, 4, plci));
    ASSERT_EQ(of(CW_CONNECT_B3_IND).size(), 1u);
    const u32 ncci = of(CW_CONNECT_B3_IND)[0].address();
    put(message(CW_CONNECT_B3_RESP, 5, ncci, {0, 0, 0}));
    ASSERT_EQ(of(CW_CONNECT_B3_ACTIVE_IND).size(), 1u);
    const Bytes data = pattern(300, 9);
    t21_->send_b(data);
    run_ms(200);
    EXPECT_TRUE(contains(received, data));
    t21_->disconnect(1, false, 16);
    run_ms(500);
    put(message(CW_DISCONNECT_B3_RESP, 6, ncci));
    run_ms(500);
    ASSERT_EQ(of(CW_DISCONNECT_IND).size(), 1u);
    EXPECT_EQ(of(CW_DISCONNECT_IND)[0].u16_at(12), 0x3410);
    put(message(CW_DISCONNECT_RESP, 7, plci));
    EXPECT_EQ(words(),
              (std::vector<u16>{CW_CONNECT_IND, CW_ALERT_CONF, CW_ALERT_CONF, CW_CONNECT_ACTIVE_IND,
                                CW_CONNECT_B3_IND, CW_CONNECT_B3_ACTIVE_IND, CW_DISCONNECT_B3_IND,
                                CW_DISCONNECT_IND}));
    expect_layouts();
}

INSTANTIATE_TEST_SUITE_P(Calls, IncomingCall,
                         ::testing::Values(Client::AtTheInterface, Client::Kernel, Client::Win32),
                         [](const auto& info) {
                             switch (info.param) {
                             case Client::Kernel:
                                 return std::string("ForAKernelClient");
                             case Client::Win32:
                                 return std::string("ForAWin32Client");
                             default:
                                 return std::string("AtTheInterface");
                             }
                         });

// ---- the B2 protocol of an incoming data call, found from its first frame

struct Detection {
    const char* name;
    Bytes first; // the caller's first B frame; empty: none, the timer runs out
    u16 b2;
    u32 reported; // the protocol the application is told
    Bytes answer; // the adapter's answer on the B channel (its data link's UA)
    bool early;   // the frame waits behind CONNECT_B3_IND as the connection's data
};

class B2Detection : public CapiStack, public ::testing::WithParamInterface<Detection> {
  protected:
    // The frames heard on the caller's B channel.
    std::vector<Bytes> frames_heard() {
        std::vector<Bytes> out;
        orva::models::hdlc::Decoder decoder(
            {}, [&](std::span<const u8> octets, orva::models::hdlc::FrameStatus status) {
                if (status == orva::models::hdlc::FrameStatus::Good) {
                    out.emplace_back(octets.begin(), octets.end());
                }
            });
        decoder.push(t21_->b_in[*t21_->channel() - 1]);
        return out;
    }
};

TEST_P(B2Detection, FindsTheProtocolOfTheFirstFrame) {
    const Detection& c = GetParam();
    build();
    using namespace orva::models;
    t21_->send(orva::models::testing::message(
        q931::Message::Setup, 1, false,
        {{q931::ie::kSendingComplete, {}},
         {q931::ie::kBearerCapability, {0x88, 0x90}},
         {q931::ie::kChannelId, q931::channel_element(3, false)},
         {q931::ie::kCalledNumber, q931::number_element(0x01, "11")}}));
    run_ms(1000);
    ASSERT_EQ(of(CW_CONNECT_IND).size(), 1u);
    const u32 plci = of(CW_CONNECT_IND)[0].address();
    Bytes resp = {0, 0};
    const Bytes protocol = b_protocol(0, 0xFFFF, 0);
    resp.insert(resp.end(), protocol.begin(), protocol.end());
    resp.insert(resp.end(), {0, 0, 0, 0});
    put(message(CW_CONNECT_RESP, 1, plci, resp));
    run_ms(500);
    ASSERT_EQ(of(CW_CONNECT_ACTIVE_IND).size(), 1u);
    put(message(CW_CONNECT_ACTIVE_RESP, 2, plci));
    EXPECT_TRUE(of(CW_CONNECT_B3_IND).empty()) << "offered before the protocol is known";
    cst& record = context->cst[plci >> 8 & 0xFF];
    const u8 channel = record.l3.b_channel;
    ASSERT_TRUE(channel == 1 || channel == 2);
    EXPECT_NE(context->detect_timer[channel - 1], nullptr);

    if (!c.first.empty()) {
        hdlc::Encoder encoder;
        encoder.frame(c.first);
        hdlc::Octets line = encoder.take();
        line.insert(line.end(), 4, hdlc::kFlag);
        t21_->send_b(line);
    }
    run_ms(c.first.empty() ? 5200 : 200);
    EXPECT_EQ(record.plci_part.b2_protocol, c.b2);
    EXPECT_EQ(context->detect_timer[channel - 1], nullptr);
    run_ms(c.first.empty() ? 0 : 5200); // a timer left running would tell once more
    const auto told = of(kManufacturerInd);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].m.size(), L2_PROT_SIZE);
    EXPECT_EQ(capi_get_u32(told[0].m.data() + MANU_OFFSET_FUNCTION), orva::MANU_ORVA_LAYER2_PROT);
    EXPECT_EQ(capi_get_u32(told[0].m.data() + MANU_OFFSET_PAYLOAD), c.reported);
    EXPECT_EQ(told[0].u16_at(2), kAppl);
    const std::vector<Bytes> heard = frames_heard();
    if (c.answer.empty()) {
        EXPECT_TRUE(heard.empty());
    } else {
        EXPECT_EQ(heard, std::vector<Bytes>{c.answer});
    }

    // A protocol without a data link is offered at once; the X.75 link the
    // caller set up and V.120's link offer the connection when they come up.
    const bool v120 = c.b2 == 9;
    const bool x75 = c.b2 == 0;
    const bool offered = c.answer.empty() || v120 || x75;
    ASSERT_EQ(of(CW_CONNECT_B3_IND).size(), offered ? 1u : 0u);
    if (offered) {
        const u32 ncci = of(CW_CONNECT_B3_IND)[0].address();
        put(message(CW_CONNECT_B3_RESP, 3, ncci, {0, 0, 0}));
        ASSERT_EQ(of(CW_CONNECT_B3_ACTIVE_IND).size(), 1u);
        const auto inds = of(CW_DATA_B3_IND);
        ASSERT_EQ(inds.size(), c.early ? 1u : 0u);
        if (c.early) {
            EXPECT_EQ(inds[0].data, c.first);
        }
        // Later frames go straight to the connection.
        hdlc::Encoder encoder;
        const Bytes more = pattern(40, 6);
        Bytes frame = more;
        if (v120) {
            // An I frame on link 256 with the whole message behind its header.
            frame.insert(frame.begin(), {0x08, 0x01, 0x00, 0x00, 0x83});
        } else if (x75) {
            // An I frame, N(S) 0, of the caller's link.
            frame.insert(frame.begin(), {0x01, 0x00});
        }
        encoder.frame(frame);
        hdlc::Octets line = encoder.take();
        line.insert(line.end(), 4, hdlc::kFlag);
        t21_->send_b(line);
        run_ms(100);
        ASSERT_EQ(of(CW_DATA_B3_IND).size(), inds.size() + 1);
        EXPECT_EQ(of(CW_DATA_B3_IND).back().data, more);
    }

    const std::size_t mark = up.size();
    t21_->disconnect(1, false, 16);
    run_ms(500);
    if (offered) {
        ASSERT_EQ(of(CW_DISCONNECT_B3_IND, mark).size(), 1u);
        put(message(CW_DISCONNECT_B3_RESP, 4, plci | 1u << 16));
        run_ms(500);
    }
    ASSERT_EQ(of(CW_DISCONNECT_IND, mark).size(), 1u);
    put(message(CW_DISCONNECT_RESP, 5, plci));
    expect_layouts();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, B2Detection,
    ::testing::Values(
        Detection{"X75Sabm", {0x01, 0x3F}, 0, 1, {0x01, 0x73}, false},
        Detection{"X75SabmWithoutPoll", {0x01, 0x2F}, 0, 1, {0x01, 0x63}, false},
        Detection{"V120Sabme", {0x08, 0x01, 0x7F}, 9, 2, {0x0A, 0x01, 0x73}, false},
        Detection{"Ppp", {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x04}, 5, 0, {}, true},
        Detection{"TransparentHdlc", {0x45, 0x00, 0x00, 0x1C, 0x12, 0x34}, 1, 0, {}, true},
        Detection{"OneOctet", {0x01}, 1, 0, {}, true},
        Detection{"NothingBeforeTheTimer", {}, 1, 0, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the SETUP a CONNECT_REQ asks for

struct SetupCase {
    const char* name;
    u8 switch_index;
    u16 cip;
    std::string number;
    u8 codec;
    Bytes elements;
    unsigned queued;           // digits left for INFORMATION messages
    bool analog_phone = false; // the call is the analog port's application's
};

class SetupRequests : public CapiStack, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(SetupRequests, CarryTheElementsInOrder) {
    const SetupCase& c = GetParam();
    boot(c.switch_index);
    card->controller = kController;
    context->voice_cip = 1;
    context->codec = c.codec;
    context->pots_appl_id = c.analog_phone ? kAppl : 0;
    put(connect_req(c.cip, c.number, b_protocol(1, 1, 0)));
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_EQ(setups[0], c.elements);
    ASSERT_EQ(of(CW_CONNECT_CONF).size(), 1u);
    cst& record = context->cst[of(CW_CONNECT_CONF)[0].address() >> 8 & 0xFF];
    EXPECT_EQ(GetQueueCount(&record.pending_queue), c.queued);
}

const std::string kDigits25 = "1234567890123456789012345";
Bytes called_element(const std::string& digits) {
    Bytes e = {0x70, static_cast<u8>(digits.size() + 1), 0x81};
    e.insert(e.end(), digits.begin(), digits.end());
    return e;
}
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}
const Bytes kDigital = {0x04, 2, 0x88, 0x90}, kAnyChannel = {0x18, 1, 0x83};

INSTANTIATE_TEST_SUITE_P(
    Calls, SetupRequests,
    ::testing::Values(
        SetupCase{"EnBloc", 6, 2, "123", 0,
                  concat({{0xA1}, kDigital, kAnyChannel, called_element("123")}), 0},
        SetupCase{"VoiceCipSpeechALaw", 6, 4, "5", 0,
                  concat({{0xA1, 0x04, 3, 0x80, 0x90, 0xA3}, kAnyChannel, called_element("5")}), 0},
        SetupCase{"TelephonyWithHighLayerMuLaw", 6, 16, "5", 1,
                  concat({{0xA1, 0x04, 3, 0x80, 0x90, 0xA2},
                          kAnyChannel,
                          called_element("5"),
                          {0x7D, 2, 0x91, 0x81}}),
                  0},
        SetupCase{"StarDialsAsKeypad", 6, 2, "*21#", 0,
                  concat({kDigital, kAnyChannel, {0x2C, 4, '*', '2', '1', '#'}}), 0},
        SetupCase{"JapanDialsTheStar", 12, 2, "*21", 0,
                  concat({kDigital, kAnyChannel, called_element("*21")}), 0},
        SetupCase{"NationalIsdnDialsKeypad", 25, 2, "123", 0,
                  concat({kDigital, kAnyChannel, {0x2C, 3, '1', '2', '3'}}), 0},
        SetupCase{"TwentyFiveDigitsOverlap", 6, 2, kDigits25, 0,
                  concat({kDigital, kAnyChannel, called_element(kDigits25.substr(0, 20))}), 5},
        SetupCase{"AtMostFiveDigitsWaitForOverlap", 6, 2, kDigits25 + "12345", 0,
                  concat({kDigital, kAnyChannel, called_element(kDigits25.substr(0, 20))}), 5},
        SetupCase{"AnalogPhoneCallWithoutSendingComplete", 6, 1, "5", 0,
                  concat({{0x04, 3, 0x80, 0x90, 0xA3}, kAnyChannel, called_element("5")}), 0, true},
        SetupCase{"SevenKilohertzTelephonyOnBearerRow8", 6, 26, "5", 0,
                  concat({{0xA1, 0x04, 3, 0x91, 0x90, 0xA5},
                          kAnyChannel,
                          called_element("5"),
                          {0x7D, 2, 0x91, 0x81}}),
                  0},
        SetupCase{"VideoTelephonyOnBearerRow8", 6, 27, "5", 0,
                  concat({{0xA1, 0x04, 3, 0x91, 0x90, 0xA5},
                          kAnyChannel,
                          called_element("5"),
                          {0x7D, 3, 0x91, 0x60, 0x01}}),
                  0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- digits of an outgoing call after its set-up

TEST_F(CapiStack, InfoRequestOfACallSendsItsDigitsAndConfirms) {
    boot(6);
    card->controller = kController;
    put(connect_req(2, "12", b_protocol(1, 1, 0)));
    ASSERT_EQ(of(CW_CONNECT_CONF).size(), 1u);
    const u32 plci = of(CW_CONNECT_CONF)[0].address();
    // The called party number "45", no additional info.
    put(message(CW_INFO_REQ, 2, plci, {3, 0x81, '4', '5', 0}));
    ASSERT_EQ(of(CW_INFO_CONF).size(), 1u);
    EXPECT_EQ(of(CW_INFO_CONF)[0].u16_at(12), 0);
    EXPECT_EQ(informations, (std::vector<Bytes>{{0x70, 3, 0x81, '4', '5'}}));
    // The request takes a buffer of its own; with one more left the
    // INFORMATION still goes and is confirmed; with none the request is
    // refused, never confirmed as sent.
    for (const std::size_t left : {2u, 1u}) {
        std::vector<KS_buffer*> taken = empty_pool0(left);
        put(message(CW_INFO_REQ, 3, plci, {2, 0x81, '6', 0}));
        refill_pool0(taken);
    }
    const auto confs = of(CW_INFO_CONF);
    ASSERT_EQ(confs.size(), 3u);
    EXPECT_EQ(confs[1].u16_at(12), 0);
    EXPECT_EQ(confs[2].u16_at(12), INFO_OS_RESOURCE);
    EXPECT_EQ(informations.size(), 2u);
    expect_layouts();
}

// ---- what the PLCI and NCCI layers make of their events

// The progress of an outgoing call reaches the application as INFO_IND of
// the message type, numbered 0; other events carry no message type.
TEST_F(CapiStack, LayerThreesProgressIsToldByItsMessageType) {
    boot(6);
    card->controller = kController;
    put(connect_req(2, "12", b_protocol(1, 1, 0)));
    ASSERT_EQ(of(CW_CONNECT_CONF).size(), 1u);
    cst* record = &context->cst[of(CW_CONNECT_CONF)[0].address() >> 8 & 0xFF];
    struct Case {
        u16 event;
        u16 number; // 0: no INFO_IND
    };
    for (const Case c : {Case{L3_IND_MORE_INFO, 0x800D}, Case{L3_IND_CALL_PROC, 0x8002},
                         Case{L3_IND_ALERT, 0x8001}, Case{L3_IND_PROGRESS, 0x8003},
                         Case{L3_IND_INFO, 0}, Case{L3_IND_NOTIFY, 0}, Case{L3_IND_STATUS, 0}}) {
        SCOPED_TRACE(c.event);
        up.clear();
        in_thread([&] {
            KS_buffer* event = new_capi_buffer(context.get());
            ASSERT_NE(event, nullptr);
            event->task_origin = ORIGIN_L3;
            event->task_event = c.event;
            event->call = record;
            PutTask(PLCI_routine, event);
            run_tasks();
        });
        if (c.number == 0) {
            EXPECT_TRUE(up.empty());
            continue;
        }
        ASSERT_EQ(of(CW_INFO_IND).size(), 1u);
        EXPECT_EQ(of(CW_INFO_IND)[0].u16_at(12), c.number);
        EXPECT_EQ(of(CW_INFO_IND)[0].u16_at(6), 0) << "message number";
        EXPECT_EQ(of(CW_INFO_IND)[0].m.size(), 15u) << "an empty info element";
    }
    expect_layouts();
}

// After CONNECT_ACTIVE_RESP of an incoming call the logical connection is
// offered at once, unless the B protocol sets up a link whose peer offers
// it (X.75, SDLC, LAPD, V.120, and the protocol found from the first
// frame); B1 transparent and V.110 have no such link whatever the B2.
TEST_F(CapiStack, AnIncomingCallsConnectionIsOfferedUnlessItsLinkWillOfferIt) {
    boot(6);
    card->controller = kController;
    struct Case {
        u16 b1, b2;
        bool offered;
    };
    const Case cases[] = {
        {0, 1, true},  {0, 12, true},  {0, 7, true},   {1, 0, true},
        {2, 9, true},  {0, 0, false},  {0, 2, false},  {0, 3, false},
        {0, 9, false}, {0, 10, false}, {0, 11, false}, {0, 0xFFFF, false},
    };
    cst* record = &context->cst[1];
    for (const Case& c : cases) {
        SCOPED_TRACE("B1 " + std::to_string(c.b1) + " B2 " + std::to_string(c.b2));
        in_thread([&] {
            NCCI_free_cst(context.get(), record);
            record->plci = 1;
            record->appl_id = kAppl;
            record->direction = 1;
            record->l3.call_reference = 1;
            record->plci_part.plci_state = PLCI_ACTIVE;
            record->plci_part.b1_protocol = c.b1;
            record->plci_part.b2_protocol = c.b2;
        });
        up.clear();
        put(message(CW_CONNECT_ACTIVE_RESP, 1, kController | 1u << 8));
        EXPECT_EQ(of(CW_CONNECT_B3_IND).size(), c.offered ? 1u : 0u);
    }
    in_thread([&] {
        NCCI_free_cst(context.get(), record);
        record->plci_part.plci_state = PLCI_IDLE;
        record->l3.call_reference = 0;
    });
}

// The end of a call reaches the application with pool 0 empty: the
// DISCONNECT_IND travels in the buffer of layer 3's event itself.
TEST_F(CapiStack, TheEndOfACallIsToldWithPoolZeroEmpty) {
    boot(6);
    card->controller = kController;
    cst* record = &context->cst[1];
    KS_buffer* event = nullptr;
    in_thread([&] {
        record->plci = 1;
        record->appl_id = kAppl;
        record->direction = 2;
        record->l3.call_reference = 1;
        record->plci_part.plci_state = PLCI_OUTGOING;
        record->plci_part.received_cause = 17;
        event = new_capi_buffer(context.get());
    });
    ASSERT_NE(event, nullptr);
    std::vector<KS_buffer*> taken = empty_pool0();
    in_thread([&] {
        event->task_origin = ORIGIN_L3;
        event->task_event = L3_IND_RELEASE;
        event->call = record;
        PutTask(PLCI_routine, event);
        run_tasks();
    });
    refill_pool0(taken);
    ASSERT_EQ(of(CW_DISCONNECT_IND).size(), 1u);
    EXPECT_EQ(of(CW_DISCONNECT_IND)[0].u16_at(12), 0x3411);
    EXPECT_EQ(of(CW_DISCONNECT_IND)[0].address(), kController | 1u << 8);
    put(message(CW_DISCONNECT_RESP, 2, kController | 1u << 8));
    EXPECT_EQ(record->plci_part.plci_state, PLCI_IDLE);
    expect_layouts();
}

// ---- the B-channel data link runs the call's B2 configuration

struct LinkCase {
    const char* name;
    Bytes b2_configuration; // the struct, length octet first
    u8 modulus, window;
    u16 b2 = 0;
};

class BChannelLinks : public CapiStack, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(BChannelLinks, TakeModulusAndWindowFromTheCall) {
    const LinkCase& c = GetParam();
    boot(6);
    in_thread([&] {
        cst* record = &context->cst[1];
        // B1 and B3 0, the B2, and no B1 configuration
        Bytes protocol = {0, 0, 0, static_cast<u8>(c.b2), static_cast<u8>(c.b2 >> 8), 0, 0, 0};
        protocol.insert(protocol.end(), c.b2_configuration.begin(), c.b2_configuration.end());
        protocol.push_back(0);
        protocol[0] = static_cast<u8>(protocol.size() - 1);
        ASSERT_EQ(get_B_protocol(record, protocol.data()), 0);
        context->chan_tab[1].call = record;
        cct* link = l2p_make_cct(context.get(), address_value(KS_address{0, 0, 1, 0}));
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->modulus, c.modulus);
        EXPECT_EQ(link->k, c.window);
        l2p_free_cct(link);
        context->chan_tab[1].call = nullptr;
    });
}

INSTANTIATE_TEST_SUITE_P(Calls, BChannelLinks,
                         ::testing::Values(LinkCase{"X75Defaults", {0}, 8, 7},
                                           LinkCase{"Extended", {5, 3, 1, 128, 3, 0}, 128, 3},
                                           LinkCase{
                                               "WindowBeyondTheModulus", {5, 3, 1, 8, 9, 0}, 8, 7},
                                           LinkCase{"UnknownModulus", {5, 3, 1, 16, 2, 0}, 8, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// An application may not ask for LAPD with free SAPI, but a link of that
// B2 protocol still takes its defaults.
TEST_F(CapiStack, LapdWithFreeSapiLinkTakesItsDefaults) {
    boot(6);
    in_thread([&] {
        cst* record = &context->cst[1];
        record->plci_part = {};
        record->plci_part.b2_protocol = 12;
        set_B_protocol_default_value(record);
        context->chan_tab[1].call = record;
        cct* link = l2p_make_cct(context.get(), address_value(KS_address{0, 0, 1, 0}));
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->modulus, 128);
        EXPECT_EQ(link->k, 1);
        l2p_free_cct(link);
        context->chan_tab[1].call = nullptr;
    });
}

// The profile offers exactly the B protocols a request may ask for.
TEST(BProtocolSupport, TheProfileOffersWhatTheChecksTake) {
    for (u8 layer = 0; layer < 3; ++layer) {
        const u32 mask = B_protocol_support(layer);
        for (u16 value = 0; value < 32; ++value) {
            u16 values[3] = {1, 1, 0};
            values[layer] = value;
            const bool taken = check_B_protocol(values[0], values[1], values[2]) == 0;
            EXPECT_EQ(taken, (mask >> value & 1u) != 0)
                << "layer B" << layer + 1 << " protocol " << value;
        }
    }
    EXPECT_EQ(check_B_protocol(0, 0xFFFF, 0), 0) << "detection from the first frame";
}

// ---- answers without the line

struct Refusal {
    const char* name;
    Bytes m;
    NTSTATUS status;
    u16 answer; // the command word answered, 0: none
    u16 info;   // its Info at offset 12
};

class Refusals : public CapiStack, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, AnswerEveryRequest) {
    const Refusal& c = GetParam();
    boot(6);
    card->controller = kController;
    EXPECT_EQ(put(c.m), c.status);
    if (c.answer == 0) {
        EXPECT_TRUE(up.empty());
        return;
    }
    EXPECT_TRUE(dtmf.empty()) << "a refused request reached layer 1";
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].word(), c.answer);
    EXPECT_EQ(up[0].u16_at(2), kAppl) << "the answer goes to the requesting application";
    EXPECT_EQ(up[0].u16_at(12), c.info);
    for (const cst& record : context->cst) {
        EXPECT_EQ(record.l3.call_reference, 0) << "a refused request left a record";
    }
    expect_layouts();
}

const u32 kPlci1 = 1u << 8 | kController;

INSTANTIATE_TEST_SUITE_P(
    Messages, Refusals,
    ::testing::Values(
        Refusal{"ListenIsAnsweredAtOnce",
                message(CW_LISTEN_REQ, 1, kController, {0xFF, 3, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}),
                STATUS_SUCCESS, CW_LISTEN_CONF, 0},
        Refusal{"CipZero", connect_req(0, "33", {}), STATUS_SUCCESS, CW_CONNECT_CONF, INFO_BAD_CIP},
        Refusal{"CipTwelve", connect_req(12, "33", {}), STATUS_SUCCESS, CW_CONNECT_CONF,
                INFO_BAD_CIP},
        Refusal{"B1Unsupported", connect_req(2, "33", b_protocol(9, 1, 0)), STATUS_SUCCESS,
                CW_CONNECT_CONF, INFO_B1_UNSUPPORTED},
        Refusal{"B2Unsupported", connect_req(2, "33", b_protocol(1, 5, 0)), STATUS_SUCCESS,
                CW_CONNECT_CONF, INFO_B2_UNSUPPORTED},
        Refusal{"B2Sdlc", connect_req(2, "33", b_protocol(1, 2, 0)), STATUS_SUCCESS,
                CW_CONNECT_CONF, 0x3002},
        Refusal{"B2X75WithV42bis", connect_req(2, "33", b_protocol(1, 8, 0)), STATUS_SUCCESS,
                CW_CONNECT_CONF, 0x3002},
        Refusal{"B2LapdFreeSapi", connect_req(2, "33", b_protocol(1, 12, 0)), STATUS_SUCCESS,
                CW_CONNECT_CONF, 0x3002},
        Refusal{"CipUnknown", connect_req(99, "33", {}), STATUS_SUCCESS, CW_CONNECT_CONF, 0x3009},
        Refusal{"B3Unsupported", connect_req(2, "33", b_protocol(1, 1, 7)), STATUS_SUCCESS,
                CW_CONNECT_CONF, INFO_B3_UNSUPPORTED},
        Refusal{"V110WithoutARate", connect_req(2, "33", b_protocol(2, 1, 0)), STATUS_SUCCESS,
                CW_CONNECT_CONF, INFO_B1_PARAMETER},
        Refusal{"V110RateOutsideTheTable", connect_req(2, "33", v110_b_protocol(1000, 0)),
                STATUS_SUCCESS, CW_CONNECT_CONF, INFO_B1_PARAMETER},
        Refusal{"V110WithParity", connect_req(2, "33", v110_b_protocol(9600, 2)), STATUS_SUCCESS,
                CW_CONNECT_CONF, INFO_B1_PARAMETER},
        Refusal{"DisconnectOfNoCall", message(CW_DISCONNECT_REQ, 1, kPlci1, {0}), STATUS_SUCCESS,
                CW_DISCONNECT_CONF, INFO_NOT_IN_STATE},
        Refusal{"AlertOfNoCall", message(CW_ALERT_REQ, 1, kPlci1, {0}), STATUS_SUCCESS,
                CW_ALERT_CONF, INFO_NOT_IN_STATE},
        Refusal{"InfoOfNoCall", message(CW_INFO_REQ, 1, kPlci1, {0, 0}), STATUS_SUCCESS,
                CW_INFO_CONF, INFO_NOT_IN_STATE},
        Refusal{"ConnectB3OfNoCall", message(CW_CONNECT_B3_REQ, 1, kPlci1, {0}), STATUS_SUCCESS,
                CW_CONNECT_B3_CONF, INFO_NOT_IN_STATE},
        Refusal{"DisconnectB3OfNoCall", message(CW_DISCONNECT_B3_REQ, 1, kPlci1 | 1u << 16, {0}),
                STATUS_SUCCESS, CW_DISCONNECT_B3_CONF, INFO_NOT_IN_STATE},
        Refusal{"ResetB3OfNoCall", message(CW_RESET_B3_REQ, 1, kPlci1 | 1u << 16, {0}),
                STATUS_SUCCESS, CW_RESET_B3_CONF, INFO_NOT_IN_STATE},
        Refusal{"FacilityOtherSelector", message(CW_FACILITY_REQ, 1, kPlci1, {2, 0, 0}),
                STATUS_SUCCESS, CW_FACILITY_CONF, INFO_FACILITY_UNSUPPORTED},
        Refusal{"DtmfBadDigit",
                message(CW_FACILITY_REQ, 1, kPlci1, {1, 0, 8, 3, 0, 0, 0, 0, 0, 1, 'E'}),
                STATUS_SUCCESS, CW_FACILITY_CONF, INFO_BAD_PARAMETER},
        Refusal{"DtmfOtherFunction",
                message(CW_FACILITY_REQ, 1, kPlci1, {1, 0, 8, 1, 0, 0, 0, 0, 0, 1, '5'}),
                STATUS_SUCCESS, CW_FACILITY_CONF, INFO_FACILITY_UNSUPPORTED},
        Refusal{"DtmfParameterPastTheMessage", message(CW_FACILITY_REQ, 1, kPlci1, {1, 0, 8, 3}),
                STATUS_SUCCESS, CW_FACILITY_CONF, INFO_BAD_PARAMETER},
        Refusal{"PlciZero", message(CW_DISCONNECT_REQ, 1, kController, {0}),
                STATUS_INVALID_PARAMETER, 0, 0},
        Refusal{"PlciBeyondTheRecords", message(CW_DISCONNECT_REQ, 1, 8u << 8 | 1, {0}),
                STATUS_INVALID_PARAMETER, 0, 0},
        Refusal{"NcciOtherThanOne", message(CW_DISCONNECT_B3_REQ, 1, kPlci1 | 2u << 16, {0}),
                STATUS_INVALID_PARAMETER, 0, 0},
        Refusal{"UnknownCommand", message(0x8299, 1, kPlci1), PUTMSG_UNKNOWN_COMMAND, 0, 0},
        Refusal{"ShortMessage", Bytes{8, 0, kAppl, 0, 0x02, 0x80, 0, 0}, STATUS_INVALID_PARAMETER,
                0, 0},
        Refusal{"DataB3RespNeedsNothing", message(CW_DATA_B3_RESP, 1, kPlci1 | 1u << 16, {0, 0}),
                STATUS_SUCCESS, 0, 0},
        Refusal{"ManufacturerUnknownFunction",
                message(CW_MANUFACTURER_REQ, 1, kController, {0x99, 0, 0, 0x80}), STATUS_SUCCESS, 0,
                0},
        Refusal{"ManufacturerShort", message(CW_MANUFACTURER_REQ, 1, kController, {0x2A}),
                STATUS_SUCCESS, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// DISCONNECT_REQ of an active call: confirmed with Info 0, and layer 3 is
// asked to clear with cause 16 unless its own state shows it clearing
// already.
TEST_F(CapiStack, DisconnectAsksLayer3ToClearOnlyWhereItIsNotClearing) {
    boot(6);
    card->controller = kController;
    hold_clearings = true;
    const std::set<u8> asking = {0, 1, 2, 3, 4, 6, 7, 8, 10, 12};
    cst& record = context->cst[1];
    for (u8 state = 0; state < 32; ++state) {
        SCOPED_TRACE(::testing::Message() << "layer-3 state " << int{state});
        record.plci_part.plci_state = 8;
        record.appl_id = kAppl;
        record.l3.call_state = state;
        up.clear();
        clearings = 0;
        put(message(CW_DISCONNECT_REQ, 4, kPlci1, {0}));
        ASSERT_EQ(of(CW_DISCONNECT_CONF).size(), 1u);
        EXPECT_EQ(of(CW_DISCONNECT_CONF)[0].u16_at(12), 0x0000);
        EXPECT_EQ(record.plci_part.plci_state, 6);
        EXPECT_EQ(clearings, asking.count(state) ? 1 : 0);
        if (clearings != 0) {
            EXPECT_EQ(record.plci_part.clearing_cause, 16);
        }
    }
    record.plci_part.plci_state = 0;
    record.l3.call_state = 0;
    record.appl_id = 0;
}

// A valid DTMF request is confirmed with Info 0 and its digit goes to
// layer 1 on the call's B channel, with the request's tone and gap
// durations or 40 ms where they are 0.
TEST_F(CapiStack, DtmfDigitsGoToLayerOneWithTheirDurations) {
    boot(6);
    card->controller = kController;
    context->cst[1].l3.b_channel = 2;
    struct Case {
        Bytes parameters;
        Bytes to_l1;
    };
    const Case cases[] = {
        {{1, 0, 8, 3, 0, 0, 0, 0, 0, 1, '5'}, {'5', 40, 0, 40, 0}},
        {{1, 0, 8, 3, 0, 100, 1, 60, 0, 1, '#'}, {'#', 100, 1, 60, 0}},
        {{1, 0, 8, 3, 0, 80, 0, 0, 0, 1, 'D'}, {'D', 80, 0, 40, 0}},
    };
    for (const Case& c : cases) {
        up.clear();
        dtmf.clear();
        EXPECT_EQ(put(message(CW_FACILITY_REQ, 3, kPlci1, c.parameters)), STATUS_SUCCESS);
        ASSERT_EQ(up.size(), 1u);
        EXPECT_EQ(up[0].word(), CW_FACILITY_CONF);
        EXPECT_EQ(up[0].u16_at(12), 0x0000);
        EXPECT_EQ(up[0].u16_at(14), 1); // the DTMF selector
        ASSERT_EQ(dtmf.size(), 1u);
        EXPECT_EQ(dtmf[0].channel, 2);
        EXPECT_EQ(dtmf[0].data, c.to_l1);
    }
}

// A struct whose length runs past the message reads as absent.
TEST_F(CapiStack, StructsPastTheMessageAreNotRead) {
    boot(6);
    Bytes m = connect_req(2, "33", {});
    m[14] = 200; // the called party number claims 200 octets
    EXPECT_EQ(put(m), STATUS_SUCCESS);
    ASSERT_EQ(of(CW_CONNECT_CONF).size(), 1u);
    const u32 plci = of(CW_CONNECT_CONF)[0].address();
    ASSERT_NE(plci >> 8 & 0xFF, 0u);
    run_ms(10);
    // The SETUP went down without a called number.
    put(message(CW_DISCONNECT_REQ, 2, plci, {0}));
    run_ms(100);
    in_thread([&] {
        orva::fuzz::LapdStack::release_links(context.get());
        run_tasks();
    });
}

// A recording family's table holds the records of its own contexts: one
// without the put-message entry keeps the message from the stack rather
// than handing the stack that record; without a table the driver's own
// entry answers.
TEST_F(CapiStack, OnlyTheDriversOwnEntryTakesItsContext) {
    boot(6);
    const Bytes m = connect_req(2, "33", {});
    std::array<u8, 64> fake{};
    fake.fill(0x5A);
    const AdapterFamily empty{};
    const AdapterFamily* before = SetPassiveFamily(&empty);
    EXPECT_EQ(ORVA100_PutMsg(reinterpret_cast<ORVA100_Context*>(fake.data()), m.data()),
              STATUS_DEVICE_BUSY);
    EXPECT_EQ(ORVA100_PutMsg(context.get(), m.data()), STATUS_DEVICE_BUSY);
    SetPassiveFamily(before);
    EXPECT_TRUE(std::all_of(fake.begin(), fake.end(), [](u8 octet) { return octet == 0x5A; }));
    run_ms(10);
    EXPECT_TRUE(up.empty());
    EXPECT_EQ(put(m), STATUS_SUCCESS);
    ASSERT_EQ(of(CW_CONNECT_CONF).size(), 1u);
    EXPECT_EQ(of(CW_CONNECT_CONF)[0].u16_at(12), 0);
    put(message(CW_DISCONNECT_REQ, 2, of(CW_CONNECT_CONF)[0].address(), {0}));
    run_ms(100);
    in_thread([&] {
        orva::fuzz::LapdStack::release_links(context.get());
        run_tasks();
    });
}

} // namespace
} // namespace isdnorva::testing
