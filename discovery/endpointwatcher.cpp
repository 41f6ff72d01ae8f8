#include "discovery/endpointwatcher.h"

#include "platform/deviceinformation.h"
#include "platform/deviceproperties.h"

namespace discovery {

QStringList endpointProperties()
{
    return {platform::DeviceProperty::DeviceAddress, platform::DeviceProperty::SignalStrength,
            platform::DeviceProperty::IsPaired};
}

std::shared_ptr<platform::DeviceWatcher> createEndpointWatcher()
{
    return platform::DeviceInformation::createWatcher(bluetoothLeEndpointSelector, endpointProperties(),
                                                      platform::DeviceInformationKind::AssociationEndpoint);
}

} // namespace discovery
