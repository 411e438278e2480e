#include "Wemba/Networking/Addresses.h"

#include <QNetworkInterface>
#include <QPair>

#include <vector>

namespace {

using Subnets = std::vector<QPair<QHostAddress, int>>;

Subnets subnets(std::initializer_list<const char*> cidrs)
{
    Subnets parsed;
    for (const char* cidr : cidrs)
        parsed.push_back(QHostAddress::parseSubnet(QString::fromLatin1(cidr)));
    return parsed;
}

const Subnets& privateSubnets()
{
    static const Subnets value = subnets({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"});
    return value;
}

const Subnets& linkLocalSubnets()
{
    static const Subnets value = subnets({"169.254.0.0/16", "fe80::/10"});
    return value;
}

const Subnets& loopbackSubnets()
{
    static const Subnets value = subnets({"127.0.0.0/8", "::1/128"});
    return value;
}

bool inAny(const QHostAddress& address, const Subnets& subnets)
{
    for (const auto& subnet : subnets)
        if (address.isInSubnet(subnet))
            return true;
    return false;
}

Set<QHostAddress> filtered(const Set<QHostAddress>& all, const Subnets& subnets)
{
    Set<QHostAddress> chosen;
    for (const QHostAddress& address : all)
        if (inAny(address, subnets))
            chosen.insert(address);
    return chosen;
}

} // namespace

namespace Addresses {

bool isPublic(const QHostAddress& address)
{
    return !inAny(address, privateSubnets()) && !inAny(address, linkLocalSubnets())
           && !inAny(address, loopbackSubnets());
}

Set<QHostAddress> local(const QList<QHostAddress>& interfaceAddresses)
{
    const Set<QHostAddress> all(QSet<QHostAddress>(interfaceAddresses.begin(), interfaceAddresses.end()));
    Set<QHostAddress> chosen;
    for (const QHostAddress& address : all)
        if (isPublic(address))
            chosen.insert(address);
    for (const Subnets* subnets : {&privateSubnets(), &linkLocalSubnets()}) {
        if (!chosen.isEmpty())
            return chosen;
        chosen = filtered(all, *subnets);
    }
    if (!chosen.isEmpty())
        return chosen;
    return filtered(all, loopbackSubnets());
}

Set<QHostAddress> local()
{
    return local(QNetworkInterface::allAddresses());
}

} // namespace Addresses
