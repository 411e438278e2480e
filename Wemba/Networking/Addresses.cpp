#include "Wemba/Networking/Addresses.h"

#include <QNetworkInterface>

#include <initializer_list>
#include <utility>
#include <vector>

namespace {

using Subnet = QPair<QHostAddress, int>;

std::vector<Subnet> subnets(std::initializer_list<const char*> cidrs)
{
    std::vector<Subnet> result;
    for (const char* cidr : cidrs)
        result.push_back(QHostAddress::parseSubnet(QString::fromLatin1(cidr)));
    return result;
}

const std::vector<Subnet>& privateSubnets()
{
    static const std::vector<Subnet> all = subnets({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"});
    return all;
}

const std::vector<Subnet>& linkLocalSubnets()
{
    static const std::vector<Subnet> all = subnets({"169.254.0.0/16", "fe80::/10"});
    return all;
}

const std::vector<Subnet>& loopbackSubnets()
{
    static const std::vector<Subnet> all = subnets({"127.0.0.0/8", "::1/128"});
    return all;
}

bool inAny(const QHostAddress& address, const std::vector<Subnet>& subnets)
{
    for (const Subnet& subnet : subnets) {
        if (address.isInSubnet(subnet))
            return true;
    }
    return false;
}

} // namespace

bool Addresses::isPublic(const QHostAddress& address)
{
    return !inAny(address, privateSubnets()) && !inAny(address, linkLocalSubnets())
           && !inAny(address, loopbackSubnets());
}

QSet<QHostAddress> Addresses::local()
{
    return choose(QNetworkInterface::allAddresses());
}

QSet<QHostAddress> Addresses::choose(const QList<QHostAddress>& addresses)
{
    QSet<QHostAddress> publicClass, privateClass, linkLocalClass, loopbackClass;
    for (const QHostAddress& address : addresses) {
        if (isPublic(address))
            publicClass.insert(address);
        if (inAny(address, privateSubnets()))
            privateClass.insert(address);
        if (inAny(address, linkLocalSubnets()))
            linkLocalClass.insert(address);
        if (inAny(address, loopbackSubnets()))
            loopbackClass.insert(address);
    }
    for (QSet<QHostAddress>* chosen : {&publicClass, &privateClass, &linkLocalClass}) {
        if (!chosen->isEmpty())
            return *chosen;
    }
    return loopbackClass;
}
