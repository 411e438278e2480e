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

QSet<QHostAddress> filtered(const QSet<QHostAddress>& all, const Subnets& subnets)
{
    QSet<QHostAddress> chosen;
    for (const QHostAddress& address : all)
        if (inAny(address, subnets))
            chosen.insert(address);
    return chosen;
}

} // namespace

bool Addresses::isPublic(const QHostAddress& address)
{
    return !inAny(address, privateSubnets()) && !inAny(address, linkLocalSubnets())
           && !inAny(address, loopbackSubnets());
}

QSet<QHostAddress> Addresses::choose(const QSet<QHostAddress>& all)
{
    QSet<QHostAddress> chosen;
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

QSet<QHostAddress> Addresses::local()
{
    const QList<QHostAddress> all = QNetworkInterface::allAddresses();
    return choose(QSet<QHostAddress>(all.begin(), all.end()));
}
