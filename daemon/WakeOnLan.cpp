#include "daemon/WakeOnLan.h"

#include "common/LogManager.h"
#include "daemon/RecordHelpers.h"
#include "monitoring/probes/WakeOnLan.h"

#include <arpa/inet.h>

void WakeOnLan(const std::optional<std::string>& macList)
{
    if (!macList || macList->empty())
        return;
    WakeOnLan(macList, BroadcastAddresses());
}

void WakeOnLan(const std::optional<std::string>& macList, const std::vector<std::string>& addresses)
{
    // Nothing is known before the first collection pass; a long list then costs nothing.
    if (!macList || macList->empty() || addresses.empty())
        return;
    const std::string& text = *macList;
    std::size_t start = 0;
    while (start <= text.size())
    {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            SendMagicPacket(text.substr(start, end - start), addresses);
        start = end + 1;
    }
}

void SendMagicPacket(std::string mac, const std::vector<std::string>& addresses)
{
    for (const std::string& address : addresses)
    {
        if (address.empty())
            continue;
        if (mac.find(':') == std::string::npos)
            for (const std::size_t position : {2, 5, 8, 11, 14})
                mac.insert(position, 1, ':');
        // Our own adapters' addresses; a text that does not convert is the
        // limited broadcast address.
        const in_addr_t target = ::inet_addr(address.c_str());
        if (send_wake_on_lan(mac.c_str(), WakeOnLanPort, target) < 0)
            OVIK_LOG(error) << "Error sending magic to " << address;
    }
}
