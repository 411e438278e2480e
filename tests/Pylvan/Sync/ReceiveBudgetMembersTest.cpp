// Which devices a project being joined names to the receive budget as
// members: the inviter of its accepted invitation, and once Joining the
// active members of the join kit's list; not every device whose head the
// project holds, since anyone can sign a head of a key of its own.
#include "../Project/JoinFixture.h"

#include "Pylvan/Model/DeviceHead.h"
#include "Pylvan/Sync/ReceiveBudgetMembers.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <string>

namespace ReceiveBudgetMembersTestLocal {

using namespace DescriptorFixture;

namespace {

// The devices' tags, sorted, for a readable comparison.
std::string tags(const QSet<PeerKey>& devices)
{
    QStringList list;
    for (const PeerKey& device : devices)
        list << device.toTag();
    list.sort();
    return list.join(' ').toStdString();
}

class ReceiveBudgetJoinMembers : public JoinTest {
protected:
    std::string joinPeers(const ProjectDescriptor& descriptor, bool joining = true)
    {
        QSet<PeerKey> members;
        EXPECT_EQ(ReceiveBudgetMembers::addJoinPeers(descriptor, members), joining);
        return tags(members);
    }

    // The inviter counts from the accept on. Joining, the kit's list counts
    // beside it; devices whose self-signed heads came with the kit or later
    // (a former member's keys, say) do not. After a restart the kit is gone
    // and the inviter alone counts.
    void join(bool kitNamesThisDevice)
    {
        createInviter();
        std::unique_ptr<ProjectDescriptor> descriptor =
            fromInvitation(invite(AccessControlListRole::Participant, PeerKey(PrivateKey::random().publicKey())));
        EXPECT_EQ(joinPeers(*descriptor, false), "") << "not accepted yet";
        ASSERT_TRUE(descriptor->acceptAllInvitations());
        EXPECT_EQ(joinPeers(*descriptor), tags({inviterKey()}));

        admitAnswer(*descriptor);
        JoinKit kit = _inviter->project()->createJoinKit(self());
        if (kitNamesThisDevice)
            kit.accessControl(_inviter->project()->accessControl().serialize());
        Set<DeviceHead> heads = _inviter->deviceHeads();
        const PrivateKey stranger = PrivateKey::random();
        heads.insert(DeviceHead::construct(stranger, {QByteArray(32, 's')}));
        deliver(*descriptor, kit, heads);
        ASSERT_EQ(descriptor->state(), ProjectDescriptor::Joining);
        const PrivateKey later = PrivateKey::random();
        descriptor->updateRemoteHead(DeviceHead::construct(later, {QByteArray(32, 'l')}));
        for (const PrivateKey& key : {stranger, later}) {
            ASSERT_EQ(descriptor->deviceHead(PeerKey(key.publicKey())).deviceId(), key.publicKey().encode())
                << "the test shows nothing: a head was not taken";
        }

        QSet<PeerKey> expected{inviterKey()};
        if (kitNamesThisDevice)
            expected.insert(self());
        EXPECT_EQ(joinPeers(*descriptor), tags(expected));

        descriptor.reset();
        const std::unique_ptr<ProjectDescriptor> restarted = load();
        ASSERT_EQ(restarted->state(), ProjectDescriptor::Joining);
        EXPECT_EQ(joinPeers(*restarted), tags({inviterKey()})) << "after a restart";
    }
};

} // namespace

// The kit as the inviter makes it carries the root version's list: the
// inviter alone. Before, every device with a head counted.
TEST_F(ReceiveBudgetJoinMembers, DuringAJoinWithTheKitAsMadeOnlyTheInviterCounts)
{
    join(false);
}

// A kit whose list names this device beside the inviter: both count, and
// still no device with only a head.
TEST_F(ReceiveBudgetJoinMembers, DuringAJoinTheActiveMembersOfTheKitsListCount)
{
    join(true);
}

} // namespace ReceiveBudgetMembersTestLocal
