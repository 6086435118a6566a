// One line of the WAN miniport for the fuzz targets: an adapter with its
// lock, the line and its link, not attached to any driver, so that what
// the line would send goes nowhere.
#pragma once

#include "orva/io/io_manager.h"
#include "orva/kernel/kernel.h"
#include "orva/ndis/host.h"
#include "wanorva.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace orva::fuzz {

struct WanLine {
    WanLine() {
        adapter->line_count = 1;
        adapter->lines[0] = line.get();
        adapter->links[0] = link.get();
        NdisAllocateSpinLock(&adapter->lock.spin);
        line->adapter = adapter.get();
        line->link = link.get();
        link->line = line.get();
        InitializeListHead(&link->send_queue);
        InitializeListHead(&link->unconfirmed);
    }
    std::unique_ptr<wanorva::MiniportAdapter> adapter =
        std::make_unique<wanorva::MiniportAdapter>();
    std::unique_ptr<wanorva::CapiLine> line = std::make_unique<wanorva::CapiLine>();
    std::unique_ptr<wanorva::LinkRecord> link = std::make_unique<wanorva::LinkRecord>();
};

// The spin locks need a machine; one serves every input.
inline kernel::Kernel& wan_kernel() {
    static kernel::Kernel kernel;
    return kernel;
}

// The machine parts the NDIS host needs, with one initialised adapter of
// WANORVA; one serves every input.
struct WanHost {
    WanHost() {
        miniport.service = "WANORVA";
        adapter = &host.add_adapter(miniport, nullptr, nullptr);
        adapter->state = ndis::AdapterState::Initialized;
    }
    io::IoManager io{wan_kernel()};
    ndis::Host host{wan_kernel(), io};
    ndis::Miniport miniport;
    ndis::Adapter* adapter = nullptr;
};

[[noreturn]] inline void wan_broken(const char* target, const char* what) {
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::abort();
}

} // namespace orva::fuzz
