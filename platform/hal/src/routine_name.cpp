// Interrupt routines are named by their symbol, so that a storm report says
// which routine does not clear its cause. The executables export their
// symbols for this (the HAL's link interface adds -rdynamic).
#include "interrupt_object.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cxxabi.h>
#include <dlfcn.h>

namespace orva::hal {

std::string routine_name(const KINTERRUPT& object) {
    void* address = reinterpret_cast<void*>(object.ServiceRoutine);
    Dl_info info{};
    if (dladdr(address, &info) != 0 && info.dli_sname != nullptr && info.dli_saddr == address) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
        std::free(demangled);
        // "ns::Isr(KINTERRUPT*, void*)" reads as "ns::Isr".
        if (const auto parameters = name.find('('); parameters != std::string::npos) {
            name.resize(parameters);
        }
        return name;
    }
    return fmt::format("an interrupt routine of {}",
                       object.OwnerModule != nullptr ? object.OwnerModule : "the machine");
}

} // namespace orva::hal
