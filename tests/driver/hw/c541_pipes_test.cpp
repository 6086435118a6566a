// The passive USB adapter's pipes, streams and USB thread against the
// adapter's model on the machine's USB host controller: configuration and
// the refusal of a device whose pipes do not fit, vendor requests, stream
// starts and stops, the B-out fill bytes and frame sizes, a failed D-in
// transfer restarted by the watchdog, the USB thread's start, and the
// stop order under seeded schedule exploration.
#include "c541.h"
#include "ks_buffer.h"
#include "ks_queue.h"
#include "l1core.h"

#include "test_device.h"
#include "test_driver.h"

#include "orva/eventlog/eventlog.h"
#include "orva/eventlog_messages.h"
#include "orva/models/usb_adapter.h"
#include "orva/pc/machine.h"
#include "orva/usb/host_controller.h"

#include <orva/registry/machine_registry.hpp>
#include <orva/registry/seed.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace isdnorva {
namespace {

using Bytes = std::vector<u8>;
namespace adapter = orva::models::usb_adapter;

// The tests find the adapter by the id usb0, and its vendor and product numbers are the ones the
// configuration test expects in the device descriptor.
constexpr const char* kMachine = R"({
  "name": "c541-pipes",
  "windows": "2000",
  "devices": [
    { "id": "usb0", "bus": "usb", "hardware_ids": ["USB\\VID_1A2B&PID_0040"],
      "driver": "OrvaTest",
      "usb": { "vendor_id": "0x1a2b", "product_id": "0x0040", "port": 1 } }
  ]
})";

// Stands between the host and a device: records the vendor requests and
// the B-out packets, stalls D-in packets in a window of frames and patches
// the configuration descriptor.
class Recorder final : public orva::usb::Device {
  public:
    // Keeps only a reference, so the inner device must outlive the recorder.
    explicit Recorder(orva::usb::Device& inner) : inner_(inner) {}

    std::vector<orva::usb::SetupPacket> vendor;
    std::vector<Bytes> b_out;
    // The window runs from the first frame up to but not including the last. These defaults make
    // it empty, so nothing stalls until a test sets both.
    std::uint32_t stall_d_in_from = UINT32_MAX;
    std::uint32_t stall_d_in_until = 0;
    // Pairs of byte offset and new value. They are applied at each read of the configuration
    // descriptor, so a change takes effect at the next device start.
    std::vector<std::pair<std::size_t, u8>> patches;

    // Compares the request and its value but not the index, and counts since the list was last
    // cleared.
    int vendor_count(u8 request, u16 value) const {
        int count = 0;
        for (const orva::usb::SetupPacket& setup : vendor) {
            count += setup.request == request && setup.value == value ? 1 : 0;
        }
        return count;
    }

    std::optional<std::vector<std::uint8_t>> descriptor(std::uint8_t type, std::uint8_t index,
                                                        std::uint16_t language) override {
        auto bytes = inner_.descriptor(type, index, language);
        if (bytes && type == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
            for (const auto& [offset, value] : patches) {
                if (offset < bytes->size()) {
                    (*bytes)[offset] = value;
                }
            }
        }
        return bytes;
    }
    bool set_configuration(std::uint8_t value) override { return inner_.set_configuration(value); }
    bool set_interface(std::uint8_t interface, std::uint8_t alternate) override {
        return inner_.set_interface(interface, alternate);
    }
    orva::usb::InResult control(const orva::usb::SetupPacket& setup,
                                std::span<std::uint8_t> data) override {
        // Bits 5 and 6 of the request type tell standard, class and vendor requests apart; 0x40 is
        // vendor. The request is recorded before the device answers, so a refused one counts too.
        if ((setup.request_type & 0x60) == 0x40) {
            vendor.push_back(setup);
        }
        return inner_.control(setup, data);
    }
    orva::usb::InResult in(std::uint8_t endpoint, std::uint32_t frame,
                           std::span<std::uint8_t> buffer) override {
        // The stall is answered without asking the model, which therefore never sees the poll and
        // loses no message to it.
        if (endpoint == adapter::kDIn && frame >= stall_d_in_from && frame < stall_d_in_until) {
            return {orva::usb::Handshake::Stall, 0};
        }
        return inner_.in(endpoint, frame, buffer);
    }
    orva::usb::Handshake out(std::uint8_t endpoint, std::uint32_t frame,
                             std::span<const std::uint8_t> data) override {
        if (endpoint == adapter::kBOut) {
            b_out.emplace_back(data.begin(), data.end());
        }
        return inner_.out(endpoint, frame, data);
    }
    void clear_halt(std::uint8_t endpoint) override { inner_.clear_halt(endpoint); }
    void start_of_frame(std::uint32_t frame) override { inner_.start_of_frame(frame); }

  private:
    orva::usb::Device& inner_;
};

// Sets up a simulated machine with the adapter model behind the recorder, and undoes it. A test
// calls boot first, then start_device, then start for its channels; the destructor removes the
// adapter if the test did not, and then looks for memory left behind.
class C541Rig : public ::testing::Test {
  protected:
    // The seed is remembered only when schedules are explored; 0 means there is none to report.
    explicit C541Rig(orva::kernel::Config config = {})
        : kernel(config),
          seed(config.schedule == orva::kernel::Schedule::Explore ? config.seed : 0),
          context(std::make_unique<ORVA100_Context>()) {
        testdrv::reset();
        machine = orva::pc::parse_machine(kMachine, "c541-pipes.json");
        auto store = orva::registry::Store::open_in_memory();
        machine_registry =
            std::make_unique<orva::registry::MachineRegistry>(std::move(store).value());
        EXPECT_TRUE(orva::registry::seed_registry(machine_registry->store(), machine).ok());
        io.load_driver(testdrv::kName, &testdrv::DriverEntry);
    }

    ~C541Rig() override {
        if (seed != 0 && HasFailure()) {
            std::fprintf(stderr, "schedule exploration seed %llu\n",
                         static_cast<unsigned long long>(seed));
        }
        // A test that removed the adapter itself must not have it removed again. If boot gave up
        // before C541_Init there is nothing to remove.
        if (initialised && !removed) {
            remove();
        }
        // The host controller was made with a reference to the device manager, so it goes first.
        // The pool is checked only after both are gone, because until then blocks may rightly be
        // in use.
        host.reset();
        pnp.reset();
        for (const orva::kernel::PoolBlockInfo& block : kernel.pool().outstanding(testdrv::kName)) {
            ADD_FAILURE() << "left in the pool: " << orva::kernel::tag_text(block.tag) << " "
                          << block.size << " bytes from " << block.site;
        }
    }

    // The machine with `device` on the adapter's port, and the adapter's
    // context made as its device creation makes it.
    void boot(orva::usb::Device& device) {
        // The device is plugged in before the devices are started, so that it is present when the
        // machine looks for it.
        pnp = std::make_unique<orva::pnp::PnpManager>(kernel, io, machine);
        host = std::make_unique<orva::usb::HostController>(kernel, *pnp);
        ASSERT_TRUE(host->attach("usb0", device));
        pnp->start_devices();
        capi.signature = CAPI_ENTRY_SIGNATURE;
        card.signature = CARD_SIGNATURE;
        card.capi = &capi;
        card.family = context.get();
        // No other driver sits between, so the device that requests are sent to is the bus's own
        // device object.
        card.pdoStack = pnp->pdo("usb0");
        card.device = card.pdoStack;
        card.started = 1;
        context->card = &card;
        // Channel code gets from a block to its context and number through these two fields, so
        // they must be set before any channel is used.
        for (u8 channel = 0; channel < CHANNELS; ++channel) {
            context->chan_block[channel].context = context.get();
            context->chan_block[channel].channel = channel;
        }
        // The hand-off from the D-channel path to the worker, as device
        // creation sets it up.
        L1_InitDpc(context.get());
        c = C541_Ctx(context.get());
        c->context = context.get();
        c->io_block = &card;
        // No worker thread runs: what layer 1 posts stays in the task list.
        init_queue(&context->task_list);
        driver([&] {
            KeInitializeSemaphore(&context->task_semaphore, 0, 0x7FFFFFFF);
            // Both events begin signalled, which means no requests are outstanding; a wait before
            // the first one returns at once.
            KeInitializeEvent(&card.idle_event, NotificationEvent, TRUE);
            KeInitializeEvent(&card.drain_event, NotificationEvent, TRUE);
        });
        driver([&] { ASSERT_EQ(C541_Init(c), STATUS_SUCCESS); });
        initialised = true;
    }

    // Results leave the body through captured variables. An ASSERT inside it ends only the body,
    // and the test goes on.
    void driver(const std::function<void()>& body) {
        pnp->run_in_thread(testdrv::kName, "c541", body);
    }
    void run_ms(int ms) { kernel.run_for(ms * orva::kernel::kUnitsPerMillisecond); }

    NTSTATUS start_device() {
        // Begins as a failure, so a body that never ran cannot pass for a success.
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        driver([&] { status = C541_StartDevice(c); });
        return status;
    }

    void start(std::initializer_list<u8> channels) {
        driver([&] {
            for (u8 channel : channels) {
                C541_Start_Channel(c, channel);
            }
        });
    }
    // The channels are stopped one after another in the order listed, in one thread. The reset
    // argument goes to each stop unchanged.
    void stop(std::initializer_list<u8> channels, u8 reset = 1) {
        driver([&] {
            for (u8 channel : channels) {
                C541_Stop_Channel(c, channel, reset);
            }
        });
    }

    // The adapter's clean-up and removal in the order the bring-up uses.
    void remove() {
        // All channels are stopped, started or not, before the clean-up frees what their transfers
        // use. The device is unconfigured after that, and its remains are released last.
        driver([&] {
            for (u8 channel = 0; channel < C541_STREAM_CHANNELS; ++channel) {
                C541_Stop_Channel(c, channel, 1);
            }
            C541_Cleanup(c);
            C541_StopDevice(c);
            C541_RemoveDevice(c);
        });
        removed = true;
    }

    // A complete message of these bytes at the tail of an out channel.
    void queue_bytes(u8 channel, const Bytes& bytes) {
        driver([&] {
            // The order matters because the USB thread may look at the queue meanwhile: the
            // message stays unfinished until its bytes and pointers are set, and only then is it
            // marked complete. The bytes are sent as given, without HDLC encoding.
            C541_BuildMSG(c, channel, static_cast<u32>(bytes.size()));
            C541_MSG* message = c->queue[channel].tail;
            ASSERT_NE(message, nullptr);
            std::memcpy(message->data, bytes.data(), bytes.size());
            message->write = message->data + bytes.size();
            message->read = message->data;
            message->length = static_cast<u16>(bytes.size());
            message->state = C541_MSG_COMPLETE;
        });
    }

    u8 pipe_state(u8 pipe) const { return c->pipe[pipe].state; }

    // Declared first and so destroyed last, since the managers below hold references to it.
    orva::kernel::Kernel kernel;
    std::uint64_t seed = 0;
    orva::io::IoManager io{kernel};
    orva::eventlog::EventLog eventlog;
    orva::machine_desc::Machine machine;
    std::unique_ptr<orva::registry::MachineRegistry> machine_registry;
    adapter::UsbAdapter model{{}, nullptr};
    Recorder recorder{model};
    orva::usb::test::TestDevice other_device;
    std::unique_ptr<orva::pnp::PnpManager> pnp;
    std::unique_ptr<orva::usb::HostController> host;
    CapiEntry capi{};
    Card card{};
    // Held by pointer so that a test can destroy it early and let the machine run on without it.
    std::unique_ptr<ORVA100_Context> context;
    C541_Context* c = nullptr;
    bool initialised = false;
    bool removed = false;
};

using C541Pipes = C541Rig;

TEST_F(C541Pipes, TheAdapterIsConfiguredWithItsFourPipesAndUnconfiguredAtStop) {
    boot(recorder);
    ASSERT_EQ(start_device(), STATUS_SUCCESS);
    EXPECT_TRUE(model.configured());
    ASSERT_NE(c->interface_info, nullptr);
    EXPECT_EQ(c->interface_info->NumberOfPipes, 4u);
    EXPECT_NE(c->device_descriptor, nullptr);
    EXPECT_EQ(c->device_descriptor->idVendor, 0x1A2B);
    // Configuring opens the pipes but starts no stream: each has a handle and is still stopped.
    for (u8 pipe = 0; pipe < C541_PIPES; ++pipe) {
        EXPECT_NE(c->pipe_handle[pipe], nullptr) << int(pipe);
        EXPECT_EQ(pipe_state(pipe), C541_PIPE_STOPPED);
    }
    // The destructor stops the device once more during removal, so a second stop after this one
    // has to be harmless.
    driver([&] { EXPECT_EQ(C541_StopDevice(c), STATUS_SUCCESS); });
    EXPECT_FALSE(model.configured());
    EXPECT_EQ(c->interface_info, nullptr);
    EXPECT_EQ(c->pipe_handle[0], nullptr);
}

TEST_F(C541Pipes, ADeviceWhosePipesDoNotFitIsRefusedWithAnEventLogEntry) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, u8>> patches;
    };
    // Endpoint descriptors follow the configuration and interface
    // descriptors, 7 bytes each: address at +2, attributes at +3, packet
    // size at +4.
    const Case cases[] = {
        {"D out is a bulk pipe", {{18 + 3 * 7 + 3, 0x02}}},
        {"B in carries 8-byte packets", {{18 + 0 * 7 + 4, 8}}},
        {"three in pipes", {{18 + 1 * 7 + 2, 0x83}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The configuration and interface descriptors take 9 bytes each, so endpoints begin at 18.
        // D out is the fourth: its attributes are at 18 + 21 + 3 = 42, where 2 means bulk. The
        // packet size of B in is at 22. The second endpoint's address is at 27, and 0x83 has the
        // top bit that makes it an in pipe.
        recorder.patches = test.patches;
        // The machine is booted only for the first case. Later cases start the same device again,
        // which also shows that a refusal leaves nothing behind that blocks a new attempt.
        if (pnp == nullptr) {
            boot(recorder);
        }
        const std::size_t before = eventlog.entries().size();
        EXPECT_EQ(start_device(), STATUS_NOT_SUPPORTED);
        EXPECT_FALSE(model.configured());
        EXPECT_EQ(c->interface_info, nullptr);
        // Each refusal writes exactly one entry.
        ASSERT_EQ(eventlog.entries().size(), before + 1);
        EXPECT_EQ(eventlog.entries().back().message_id, orva::kMsgCardNotSupported);
    }
}

TEST_F(C541Pipes, AnotherDeviceIsRefused) {
    boot(other_device);
    EXPECT_EQ(start_device(), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(c->interface_info, nullptr);
    ASSERT_EQ(eventlog.entries().size(), 1u);
    EXPECT_EQ(eventlog.entries()[0].message_id, orva::kMsgCardNotSupported);
}

TEST_F(C541Pipes, StreamStartsSendTheirVendorRequestsAndKeepTwoTransfersInFlight) {
    boot(recorder);
    ASSERT_EQ(start_device(), STATUS_SUCCESS);
    start({C541_CH_B1_IN, C541_CH_B1_OUT});
    run_ms(50);
    // One B-pipe start: two requests with value 6; the partner follows
    // without a request of its own.
    EXPECT_EQ(recorder.vendor_count(C541_VENDOR_START, 6), 2);
    EXPECT_TRUE(model.streaming(adapter::Stream::B));
    EXPECT_FALSE(model.streaming(adapter::Stream::D));
    start({C541_CH_D_IN, C541_CH_D_OUT});
    run_ms(50);
    // The D pair needs one request with value 1 for both directions, where the B pair needed two
    // with value 6.
    EXPECT_EQ(recorder.vendor_count(C541_VENDOR_START, 1), 1);
    EXPECT_TRUE(model.streaming(adapter::Stream::D));
    for (u8 pipe = 0; pipe < C541_PIPES; ++pipe) {
        EXPECT_EQ(pipe_state(pipe), C541_PIPE_RUNNING) << int(pipe);
        EXPECT_EQ(c->pipe[pipe].in_flight, 2) << int(pipe);
        EXPECT_EQ(c->pipe[pipe].error_count, 0u) << int(pipe);
    }
    // Long enough for a watchdog to act. The number of start requests must not grow while the
    // streams are healthy.
    run_ms(200);
    EXPECT_EQ(recorder.vendor_count(C541_VENDOR_START, 6), 2);
    // B out sends a packet in each frame of one millisecond, so the 200 ms above alone account for
    // this many.
    EXPECT_GE(recorder.b_out.size(), 200u);
}

TEST_F(C541Pipes, StoppingB1WhileB2RunsKeepsTheBPipesRunning) {
    boot(recorder);
    ASSERT_EQ(start_device(), STATUS_SUCCESS);
    start({C541_CH_B1_IN, C541_CH_B1_OUT, C541_CH_B2_IN, C541_CH_B2_OUT});
    run_ms(50);
    // Both B channels share one pipe in each direction, so the pipes must go on, with both
    // transfers in flight, until the last channel stops.
    stop({C541_CH_B1_IN, C541_CH_B1_OUT});
    run_ms(50);
    EXPECT_EQ(pipe_state(C541_PIPE_B_IN), C541_PIPE_RUNNING);
    EXPECT_EQ(pipe_state(C541_PIPE_B_OUT), C541_PIPE_RUNNING);
    EXPECT_EQ(c->pipe[C541_PIPE_B_OUT].in_flight, 2);
    stop({C541_CH_B2_IN, C541_CH_B2_OUT});
    for (u8 pipe : {C541_PIPE_B_IN, C541_PIPE_B_OUT}) {
        EXPECT_EQ(pipe_state(pipe), C541_PIPE_STOPPED);
        // Checked straight after the stop with no time let pass: the stop itself waits until its
        // transfers have ended.
        EXPECT_EQ(c->pipe[pipe].in_flight, 0);
    }
    // The stopped pipes were reset with the stop request, and their
    // watchdogs are quiet from now on.
    run_ms(300);
    // The totals cover the whole test: four channel starts and two rounds of stops come to one
    // pair of start requests and one pair of stop requests.
    EXPECT_EQ(recorder.vendor_count(C541_VENDOR_STOP, 6), 2);
    EXPECT_EQ(recorder.vendor_count(C541_VENDOR_START, 6), 2);
    EXPECT_FALSE(model.streaming(adapter::Stream::B));
    EXPECT_EQ(pipe_state(C541_PIPE_B_IN), C541_PIPE_STOPPED);
}

TEST_F(C541Pipes, IdleBytesContinueTheFlagRotationOnHdlcAndAre0xFFOtherwise) {
    boot(recorder);
    ASSERT_EQ(start_device(), STATUS_SUCCESS);
    // Block 1 belongs to B1 and block 2 to B2, so one run shows both kinds of fill.
    context->chan_block[1].b_mode = B_MODE_HDLC;
    context->chan_block[2].b_mode = B_MODE_TRANSPARENT;
    struct Case {
        const char* name;
        u8 last_on_wire;
        u8 idle;
    };
    // 0xF9 is the flag 0x7E rotated left by two bits, as it looks when flags do not begin on a
    // byte boundary. Repeating it keeps the flags unbroken on the line. 0x00 is no rotation of a
    // flag, so plain 0x7E follows.
    const Case cases[] = {
        {"a flag rotation goes on", 0xF9, 0xF9},
        {"anything else gives flags", 0x00, 0x7E},
    };
    start({C541_CH_B1_OUT, C541_CH_B2_OUT});
    run_ms(40);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // An HDLC channel's bytes go into the packets as they are.
        queue_bytes(C541_CH_B1_OUT, {0x11, 0x22, test.last_on_wire});
        // Gives the queued bytes time to leave, so that after the clear below only fill bytes are
        // recorded.
        run_ms(60);
        recorder.b_out.clear();
        run_ms(20);
        ASSERT_FALSE(recorder.b_out.empty());
        for (const Bytes& packet : recorder.b_out) {
            ASSERT_EQ(packet.size(), 16u);
            // A 16-byte packet carries 8 bytes for each B channel in turn: B1 at the even places,
            // B2 at the odd ones.
            for (std::size_t i = 0; i < packet.size(); i += 2) {
                EXPECT_EQ(packet[i], test.idle) << i;
                EXPECT_EQ(packet[i + 1], 0xFF) << i;
            }
        }
    }
}

TEST_F(C541Pipes, OutFrameSizesFollowTheSyncRing) {
    boot(recorder);
    driver([&] {
        // With nothing in the ring the size is the nominal 16.
        EXPECT_EQ(C541_GetIsoFrameSize(c), 16u);
        // No stream is started here. The state is set by hand so that the sizes are taken as for a
        // running pipe.
        c->pipe[C541_PIPE_B_OUT].state = C541_PIPE_RUNNING;
        u8 buffer[C541_D_BUFFER] = {};
        USBD_ISO_PACKET_DESCRIPTOR packets[4] = {};
        const u8 sizes[4] = {14, 16, 18, 12};
        for (u32 i = 0; i < 4; ++i) {
            // The first byte of a D packet is the adapter's frame size, and packets lie
            // C541_D_PACKET apart in the buffer.
            buffer[i * C541_D_PACKET] = sizes[i];
            packets[i] = {i * C541_D_PACKET, 2, USBD_STATUS_SUCCESS};
        }
        packets[3].Length = 0;
        C541_FeedbackSyncInfo(c, buffer, 4, packets);
        // 14 and 18 come back in order. The 16 between them takes no place in the ring, the 12 is
        // ignored because its packet has length zero, and the last 16 is the nominal size of the
        // empty ring.
        EXPECT_EQ(C541_GetIsoFrameSize(c), 14u);
        EXPECT_EQ(C541_GetIsoFrameSize(c), 18u);
        EXPECT_EQ(C541_GetIsoFrameSize(c), 16u);
        // Put back because no transfer is running that the later stop could wait for.
        c->pipe[C541_PIPE_B_OUT].state = C541_PIPE_STOPPED;
    });
}

TEST_F(C541Pipes, BInPacketLengthsAreBoundedByTheirPlaceInTheBuffer) {
    boot(recorder);
    driver([&] {
        u8 buffer[C541_B_IN_BUFFER];
        // Each byte holds its own offset, modulo 256, so the result shows which part of the buffer
        // was copied.
        for (u32 i = 0; i < sizeof buffer; ++i) {
            buffer[i] = static_cast<u8>(i);
        }
        USBD_ISO_PACKET_DESCRIPTOR packets[C541_PACKETS] = {};
        for (u32 i = 0; i < C541_PACKETS; ++i) {
            // Each packet claims 60000 bytes, far more than its place holds, and must be cut to
            // C541_B_IN_PACKET. Otherwise it would read its neighbours' data and run past the
            // buffer.
            packets[i] = {i * C541_B_IN_PACKET, 60000, USBD_STATUS_SUCCESS};
        }
        packets[1].Status = USBD_STATUS_DATA_OVERRUN;
        C541_CopyUsbDataToQueue(c, buffer, C541_PACKETS, packets);
        C541_MSG* raw = c->queue[C541_CH_RAW].head;
        ASSERT_NE(raw, nullptr);
        ASSERT_EQ(raw->length, 15u * C541_B_IN_PACKET);
        EXPECT_EQ(raw->data[0], B_Data_Map[0]);
        // Packet 1 failed and is left out without a gap, so the second stored packet is the third
        // of the buffer. The stored bytes have gone through B_Data_Map.
        EXPECT_EQ(raw->data[C541_B_IN_PACKET], B_Data_Map[2 * C541_B_IN_PACKET]);
        C541_Clear_Channel(c, C541_CH_RAW);
    });
}

// Short frames arrive faster than one per transfer: every complete frame
// the receiver holds becomes a message, none waits for the next transfer.
TEST_F(C541Pipes, EveryHdlcFrameOfATransferReachesTheChannelsQueue) {
    boot(recorder);
    context->chan_block[1].b_mode = B_MODE_HDLC;
    driver([&] {
        // The channel is marked running by hand, as no transfer is needed: the raw message is
        // built below and passed on directly.
        c->stream[C541_CH_B1_IN].state = C541_CHANNEL_RUNNING;
        HDLC_Channel* encoder = nullptr;
        ASSERT_EQ(HDLC_Open(&encoder, nullptr), HDLC_OK);
        Bytes line;
        for (u8 frame = 0; frame < 4; ++frame) {
            // Each frame repeats one value, 0x40 to 0x43, so the first byte is enough to recognise
            // it later.
            const Bytes payload(8, static_cast<u8>(0x40 + frame));
            u16 count = static_cast<u16>(payload.size());
            ASSERT_EQ(HDLC_Put_Tx_Bytes(encoder, payload.data(), &count,
                                        HDLC_FRAME_START | HDLC_FRAME_END),
                      HDLC_OK);
            // The encoder gives its output in parts of at most 64 bytes, and the size must be set
            // again before each call. The bytes are kept before the test for HDLC_FULL, because
            // that answer still comes with data.
            for (;;) {
                u8* bytes = nullptr;
                u16 room = 64;
                const u8 result = HDLC_Get_Tx_Bytes(encoder, &bytes, &room);
                if (result == HDLC_IDLE) {
                    break;
                }
                line.insert(line.end(), bytes, bytes + room);
                if (result == HDLC_FULL) {
                    break;
                }
            }
        }
        HDLC_Close(encoder);
        ASSERT_LE(line.size() * 2, C541_RAW_ENTRY);
        C541_BuildMSG(c, C541_CH_RAW, static_cast<u32>(line.size() * 2));
        C541_MSG* raw = c->queue[C541_CH_RAW].tail;
        ASSERT_NE(raw, nullptr);
        // The raw queue holds the packets' bytes through B_Data_Map; an
        // HDLC channel's packet bytes are the encoder's.
        for (std::size_t i = 0; i < line.size(); ++i) {
            // Raw data alternates between the channels, so B1's bytes go to the even places, and
            // 0xFF fills those of B2. This is why the raw message is twice as long as the line
            // data.
            raw->data[2 * i] = B_Data_Map[line[i]];
            raw->data[2 * i + 1] = 0xFF;
        }
        raw->length = static_cast<u16>(line.size() * 2);
        raw->state = C541_MSG_COMPLETE;
        // Called once for all four frames, so a receiver that took only one frame per call would
        // leave three behind.
        C541_CopyQueueDataToMsg(c, C541_CH_B1_IN, raw);
        C541_Clear_Channel(c, C541_CH_RAW);
        EXPECT_EQ(c->queue[C541_CH_B1_IN].count, 4u);
        u8 expected = 0x40;
        for (C541_MSG* m = c->queue[C541_CH_B1_IN].head; m != nullptr; m = m->next, ++expected) {
            EXPECT_EQ(m->state, C541_MSG_COMPLETE);
            ASSERT_EQ(m->length, 10u); // with the check sequence
            EXPECT_EQ(m->data[0], expected);
        }
        C541_Clear_Channel(c, C541_CH_B1_IN);
        c->stream[C541_CH_B1_IN].state = C541_CHANNEL_STOPPED;
    });
}

TEST_F(C541Pipes, AFailedDInTransferIsRestartedByTheWatchdog) {
    struct Case {
        const char* name;
        bool d_out_runs;
        int starts; // vendor starts of the D pair, the first included
    };
    // Alone, the D stream stops with the failed pipe and the restart has to send the start request
    // again, which makes two. While D out still runs the stream is alive, and only the pipe is
    // restarted.
    const Case cases[] = {
        {"alone: the stream is started again", false, 2},
        {"with D out running: no new start", true, 1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        if (pnp == nullptr) {
            boot(recorder);
            ASSERT_EQ(start_device(), STATUS_SUCCESS);
        }
        // Cleared because both cases run on the same device and each counts only its own requests.
        recorder.vendor.clear();
        if (test.d_out_runs) {
            start({C541_CH_D_IN, C541_CH_D_OUT});
        } else {
            start({C541_CH_D_IN});
        }
        run_ms(40);
        ASSERT_EQ(pipe_state(C541_PIPE_D_IN), C541_PIPE_RUNNING);
        const std::uint32_t now = host->current_frame();
        recorder.stall_d_in_from = now;
        // Forty frames last 40 ms, long enough for the pipe to give up and short enough to be over
        // before the recovery is checked.
        recorder.stall_d_in_until = now + 40;
        bool failed = false;
        // Looks after each millisecond because the failed state does not last: the watchdog may
        // restart the pipe before a longer step is over.
        for (int ms = 0; ms < 60 && !failed; ++ms) {
            run_ms(1);
            failed = pipe_state(C541_PIPE_D_IN) == C541_PIPE_FAILED;
        }
        EXPECT_TRUE(failed);
        run_ms(150);
        EXPECT_EQ(pipe_state(C541_PIPE_D_IN), C541_PIPE_RUNNING);
        EXPECT_EQ(c->pipe[C541_PIPE_D_IN].in_flight, 2);
        EXPECT_EQ(c->pipe[C541_PIPE_D_IN].error_count, 0u);
        EXPECT_EQ(recorder.vendor_count(C541_VENDOR_START, 1), test.starts);
        EXPECT_TRUE(model.streaming(adapter::Stream::D));
        // Brings both D channels to a stop, so that the next case begins with a fresh start of the
        // stream.
        stop({C541_CH_D_IN, C541_CH_D_OUT}, 0);
    }
}

TEST_F(C541Pipes, TheLedOfB2FlashesThroughItsVendorRequest) {
    boot(recorder);
    ASSERT_EQ(start_device(), STATUS_SUCCESS);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    driver([&] { status = C541_LedControl(c, C541_LED_B2, C541_LED_FLASH); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    // The LED change takes a single request, and the recorder sees no other vendor request from
    // the device start.
    ASSERT_EQ(recorder.vendor.size(), 1u);
    EXPECT_EQ(recorder.vendor[0].request, C541_VENDOR_LED);
    EXPECT_EQ(recorder.vendor[0].value, 1);
    EXPECT_EQ(recorder.vendor[0].index, 0x0202);
    EXPECT_EQ(model.led(adapter::Led::B2), adapter::LedState::Flashing);
    driver([&] { EXPECT_EQ(C541_Loopback(c, 1), STATUS_SUCCESS); });
    EXPECT_TRUE(model.loopback());
}

TEST_F(C541Pipes, TheUsbThreadsStartFailsWhenItsWorkBufferCannotBeHad) {
    boot(recorder);
    // C541_Init has already started the thread, so it has to be stopped before a failing start can
    // be tried.
    EXPECT_EQ(c->thread_run, 1);
    NTSTATUS status = STATUS_SUCCESS;
    driver([&] {
        C541_Thread_Stop(c);
        // Makes the allocation under the driver's buffer tag fail. The fault is cleared right
        // after the start, so nothing later is affected.
        kernel.pool().inject({BUFFER_POOL_TAG, 0, 1, 1.0});
        status = C541_Thread_Start(c);
        kernel.pool().clear_faults();
    });
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    // A failed start leaves neither a running mark nor a buffer, and so the start below can
    // succeed from the same state.
    EXPECT_EQ(c->thread_run, 0);
    EXPECT_EQ(c->work_buffer, nullptr);
    driver([&] { EXPECT_EQ(C541_Thread_Start(c), STATUS_SUCCESS); });
    EXPECT_EQ(c->thread_run, 1);
    EXPECT_NE(c->work_buffer, nullptr);
}

// The D-in stream carries the adapter's messages to the message side: the
// layer-1 state it reports when the D stream starts arrives.
TEST_F(C541Pipes, DInPacketsReachTheMessageSide) {
    boot(recorder);
    ASSERT_EQ(start_device(), STATUS_SUCCESS);
    // 0 lies outside the range checked below, so a value within it must have come from the
    // adapter.
    context->l1_state = 0;
    start({C541_CH_D_IN, C541_CH_D_OUT});
    run_ms(100);
    EXPECT_GE(context->l1_state, L1_STATE_F3);
    EXPECT_LE(context->l1_state, L1_STATE_F8);
}

// Streams run and the adapter goes away with every kernel call a possible
// preemption point: whatever the interleaving, every transfer ends before
// anything is freed, no request is cancelled after it was freed, and no
// timer or DPC outlives the context.
class C541Explore : public C541Rig, public ::testing::WithParamInterface<std::uint64_t> {
  protected:
    // GetParam is a static function, so it can be called here, before the base class that provides
    // it has been constructed.
    C541Explore()
        : C541Rig(orva::kernel::Config{GetParam(), orva::kernel::Schedule::Explore, 64}) {}
};

TEST_P(C541Explore, StopsAndRemovalEndEveryTransferBeforeFreeing) {
    boot(recorder);
    ASSERT_EQ(start_device(), STATUS_SUCCESS);
    // HDLC on both B channels: the transparent path would post to the
    // worker thread, which this rig does not run.
    context->chan_block[1].b_mode = B_MODE_HDLC;
    // Set before the channels start, so that no received data takes the transparent path.
    context->chan_block[2].b_mode = B_MODE_HDLC;
    start({C541_CH_D_IN, C541_CH_D_OUT, C541_CH_B1_IN, C541_CH_B1_OUT, C541_CH_B2_IN,
           C541_CH_B2_OUT});
    // The waits depend on the seed, so each seed varies the timing as well as the interleaving.
    // This one lasts from 31 to 36 ms, or 30 ms for seed 7.
    run_ms(30 + static_cast<int>(GetParam() % 7));
    queue_bytes(C541_CH_B1_OUT, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    // A D-in failure whose restart may meet the stops.
    const std::uint32_t now = host->current_frame();
    recorder.stall_d_in_from = now;
    recorder.stall_d_in_until = now + 40;
    // Between 1 and 78 ms for the seeds used, against a stall of 40 frames: some seeds stop while
    // the pipe is still failing, others during or after its restart.
    run_ms(static_cast<int>(GetParam() * 13 % 90));
    stop({C541_CH_B1_IN, C541_CH_B1_OUT});
    run_ms(static_cast<int>(GetParam() % 5));
    // B2 and both D channels are still running here, so the removal has to end their transfers
    // itself.
    remove();
    for (u8 pipe = 0; pipe < C541_PIPES; ++pipe) {
        // Nothing is in flight, no cancel still holds a request, and both slots are empty: every
        // transfer was ended and released, not merely forgotten.
        EXPECT_EQ(c->pipe[pipe].in_flight, 0) << int(pipe);
        EXPECT_EQ(c->pipe[pipe].cancel_holds, 0) << int(pipe);
        EXPECT_EQ(c->pipe[pipe].slot[0], nullptr) << int(pipe);
        EXPECT_EQ(c->pipe[pipe].slot[1], nullptr) << int(pipe);
    }
    EXPECT_EQ(c->thread_run, 0);
    EXPECT_EQ(card.io_count, 0);
    // The context goes; nothing may touch it any more.
    context.reset();
    // Cleared so that a later use fails at once. The destructor does not need it, since the
    // removal is already recorded.
    c = nullptr;
    // Time for a forgotten timer or DPC to run and touch the freed context.
    run_ms(300);
    EXPECT_EQ(host->pending("usb0"), 0u);
}

// The end is not included, so the seeds are 1 to 12. Zero is left out because the rig takes it to
// mean that there is no seed to report.
INSTANTIATE_TEST_SUITE_P(Seeds, C541Explore, ::testing::Range<std::uint64_t>(1, 13));

} // namespace
} // namespace isdnorva
