/*
 * Parses CIDR texts once into address and prefix pairs, then answers each lookup by a scan that
 * stops at the first match.
 */
#include "Wemba/Networking/SubnetChecker.h"

#include <QString>

SubnetChecker::SubnetChecker(std::initializer_list<const char*> cidrs)
{
    for (const char* cidr : cidrs)
        _subnets.insert(QHostAddress::parseSubnet(QString::fromLatin1(cidr)));
}

SubnetChecker SubnetChecker::operator+(const SubnetChecker& other) const
{
    SubnetChecker sum;
    // Works on a copy, so that neither operand changes.
    sum._subnets = _subnets;
    sum._subnets.unite(other._subnets);
    return sum;
}

bool SubnetChecker::operator()(const QHostAddress& address) const
{
    for (const QPair<QHostAddress, int>& subnet : _subnets) {
        if (address.isInSubnet(subnet))
            return true;
    }
    return false;
}
