#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace virtualpen {

// What one advertisement tells a scanner.
struct Advertisement
{
    QString address; // "AA:BB:CC:DD:EE:FF"
    QString name;
    QStringList uuids; // lower-case 128-bit texts
    qint16 rssi = 0;
};

// One client's SetDiscoveryFilter, parsed and checked as bluetoothd checks it.
class DiscoveryFilter
{
public:
    // Null when the dictionary is not a valid filter.
    static std::optional<DiscoveryFilter> parse(const QVariantMap &dictionary);
    static QStringList keys();

    // An empty dictionary (or only defaults) sets no filter at all.
    bool isDefault() const;
    bool accepts(const Advertisement &advertisement) const;

private:
    QStringList m_uuids;
    std::optional<qint16> m_rssi;
    std::optional<quint16> m_pathloss;
    QString m_transport = QStringLiteral("auto");
    bool m_duplicateData = true;
    bool m_discoverable = false;
    QString m_pattern;
};

} // namespace virtualpen
