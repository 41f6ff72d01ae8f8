#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

// Conversations with the bootloader that show how an SDK 15-17 BLE secure bootloader answers,
// in the pen's default configuration (application version 80, hardware version 52, SoftDevice
// 0x0101). The same table runs against the protocol core and through the whole pen.
struct SecureDfuStep
{
    enum class Kind { Request, Packets };
    Kind kind = Kind::Request;
    QByteArray bytes;    // a request, or bytes sent as 20-byte packets
    QByteArray expected; // the one notification it brings; empty: none
};

struct SecureDfuRuleCase
{
    QString name;
    QVector<SecureDfuStep> steps;
};

QVector<SecureDfuRuleCase> secureDfuRuleCases();
