#pragma once

#include <QVariant>

class FuzzRecords;

// Builds D-Bus values from fuzz input: every type BlueZ sends and the ones it never does,
// nested in variants, lists and dictionaries, with the property and interface names the
// backend looks for as likely keys, so a few bytes make a map of wrong types or missing keys.
class DBusValueBuilder
{
public:
    explicit DBusValueBuilder(FuzzRecords &records);

    QVariant value(int depth = 0);
    // Registers the container types above with Qt's D-Bus type system; once per process.
    static void registerTypes();

private:
    QString key();
    QString text();
    QVariantMap propertyMap(int depth);

    FuzzRecords &records;
};
