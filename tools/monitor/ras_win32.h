/* The dial-up services and the device installer as the monitor's
   multilink matching reads them: the active RAS connections and their
   states, and the port that a modem is attached to. */
#pragma once

#include "tray.h"

namespace orva::monitor {

class SystemRas : public RasSource {
  public:
    std::vector<RasConnection> Connections() override;
    std::optional<std::uint32_t> State(Handle connection) override;
    std::optional<std::string> PortOfModem(const std::string& deviceName) override;
};

} // namespace orva::monitor
