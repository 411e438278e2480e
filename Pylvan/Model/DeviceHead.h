#pragma once

#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Model/Signature.h"

// One device's signed set of the version ids it holds as heads of a project.
// The device is the signer: its public key in the signature. A head is made
// whole by construct and replaced, never edited, when the heads change.
#define DEVICE_HEAD_FIELDS(F)        \
    F(versionIds, Set<QByteArray>)   \
    F(signature, Signature)

class DeviceHead : public Record<DeviceHead> {
    WEMBA_RECORD(DeviceHead, DEVICE_HEAD_FIELDS)

public:
    DeviceHead(const Set<QByteArray>& versionIdsValue, const Signature& signatureValue)
    {
        versionIds(versionIdsValue);
        signature(signatureValue);
    }

    // A head of these ids signed now with the key, over the record with the
    // empty Signature. The ids are not checked.
    static DeviceHead construct(const PrivateKey& key, const Set<QByteArray>& versionIds);

    // True for a head signed by a 32-byte key over at least one id, no id
    // empty, whose signature verifies over exactly these ids. Never throws,
    // logs nothing.
    bool isValid() const;

    // The signer's 32 raw public key bytes; empty for an unsigned head.
    QByteArray deviceId() const;

    // "<device tag> -> {<id tag>,<id tag>}": the first 8 base64url characters
    // of the device id and of each version id, the ids in ascending order.
    QString toString() const;
};

Q_DECLARE_METATYPE(DeviceHead)
