/*
 * Sorts addresses into private, link-local, loopback and public by subnet membership, and picks
 * from the machine's own addresses those of the best class present. Public has no list of its own:
 * it is whatever the three subnet lists leave over, so adding a subnet to one of them also narrows
 * isPublic.
 */
#include "Wemba/Networking/Addresses.h"

#include "Wemba/Networking/SubnetChecker.h"

#include <QNetworkInterface>

const SubnetChecker& Addresses::privateSubnets()
{
    static const SubnetChecker checker{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"};
    return checker;
}

const SubnetChecker& Addresses::linkLocalSubnets()
{
    static const SubnetChecker checker{"169.254.0.0/16", "fe80::/10"};
    return checker;
}

const SubnetChecker& Addresses::loopbackSubnets()
{
    static const SubnetChecker checker{"127.0.0.0/8", "::1/128"};
    return checker;
}

const SubnetChecker& Addresses::nonPublicSubnets()
{
    // The sum is taken once, on first use, and kept for the life of the process.
    static const SubnetChecker checker = privateSubnets() + linkLocalSubnets() + loopbackSubnets();
    return checker;
}

bool Addresses::isPublic(const QHostAddress& address) { return !nonPublicSubnets()(address); }

Set<QHostAddress> Addresses::local() { return local(QNetworkInterface::allAddresses()); }

Set<QHostAddress> Addresses::local(const QList<QHostAddress>& interfaceAddresses)
{
    Set<QHostAddress> all;
    for (const QHostAddress& address : interfaceAddresses)
        all.insert(address);
    const Set<QHostAddress> publicOnes = all.filtered([](const QHostAddress& a) { return isPublic(a); });
    if (!publicOnes.isEmpty())
        return publicOnes;
    const Set<QHostAddress> privateOnes = all.filtered(privateSubnets());
    if (!privateOnes.isEmpty())
        return privateOnes;
    const Set<QHostAddress> linkLocalOnes = all.filtered(linkLocalSubnets());
    if (!linkLocalOnes.isEmpty())
        return linkLocalOnes;
    // Empty when the input held no address at all.
    return all.filtered(loopbackSubnets());
}
