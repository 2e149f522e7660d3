/*
 * Tests the scene graph singleton's registry and its two-step removal. Attaching an object puts it
 * in the root's children, in a list for its kind and in an id map. addToRemoveList only queues the
 * object, and applyRemoveList later unregisters and deletes it. Probe objects record their
 * destruction in the shared events vector, so tests can see which objects were deleted and in what
 * order. Every test gets the same root from getInstance, and SetUp clears only events.
 */
#include "Common/Scene/SceneGraph.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>

#include "Common/GameObjects/Player.h"
#include "Common/Gamelogic/Game.h"
#include "Common/Network/MessageSender.h"
#include "Common/Network/Network.h"
#include "Common/Network/Sender.h"
#include "Server/RegionHandler.h"
#include "support/TestSupport.h"

namespace {

// Diagnostic lines without their "id:..:[clock] " prefix.
std::string withoutPrefixes(const std::string& text) {
    // Strips every "id:<hex>:[<digits>] " prefix wherever it occurs, so "id:1f:[42] trying to
    // remove element with id 0" becomes "trying to remove element with id 0" and printed
    // diagnostics compare as plain text.
    return std::regex_replace(text, std::regex("id:[0-9a-f]+:\\[[0-9]+\\] "), "");
}

// Shared by all tests and cleared in SetUp, so each test sees only its own deletions.
std::vector<std::string> events;  // deletions and peer releases, in order

class Probe : public Transform {
public:
    // The kind is set on the base after construction, because the Transform constructor shown
    // takes only an id; attach then files the probe under this kind.
    Probe(uint64_t id, SceneGraphType::SceneGraphType kind, std::string name) : Transform(id), name(std::move(name)) {
        type = kind;
    }
    // Appends a line only on destruction, so an entry in events proves that applyRemoveList
    // actually deleted the probe.
    ~Probe() override { events.push_back("delete " + name); }
    std::string name;
};

class SceneGraphTest : public ::testing::Test {
protected:
    void SetUp() override { events.clear(); }

    // A new object of that kind attached to the root.
    Probe* attach(uint64_t id, SceneGraphType::SceneGraphType kind, const std::string& name) {
        Probe* p = new Probe(id, kind, name);
        // The root now holds the probe; tests never delete it themselves, so every delete in
        // events comes from the removal step.
        root->attach(p);
        return p;
    }

    std::list<Transform*>& listOf(SceneGraphType::SceneGraphType kind) {
        std::list<Transform*>* list = root->getListOfType(kind);
        EXPECT_NE(list, nullptr);
        // If the kind has no list, EXPECT_NE fails the test, and this static empty list is
        // returned so the comparison that follows still runs instead of dereferencing null.
        static std::list<Transform*> none;
        return list != nullptr ? *list : none;
    }

    SceneGraph* root = SceneGraph::getInstance();
};

TEST_F(SceneGraphTest, RootIsASingletonNodeWithIdZero) {
    EXPECT_EQ(SceneGraph::getInstance(), root);
    // Game's current scene graph is the same object as the singleton root.
    EXPECT_EQ(Game::getInstance()->getCurrentScenegraph(), root);
    EXPECT_EQ(Game::getInstance()->getCurrentScenegraph(), root);
    EXPECT_EQ(root->id, 0u);
    EXPECT_EQ(root->type, SceneGraphType::Undefined);
    EXPECT_EQ(root->parent, nullptr);
    EXPECT_EQ(root->getOBjectById(0), nullptr);  // the root itself is not in the map
}

TEST_F(SceneGraphTest, ObjectsAreListedByKindInAttachOrderAndFoundById) {
    // A kind has no list until an object of that kind is attached, as the MotherShip check further
    // down confirms.
    for (auto kind : {SceneGraphType::Undefined, SceneGraphType::Player, SceneGraphType::Projectile,
                      SceneGraphType::Billboard, SceneGraphType::MotherShip})
        EXPECT_EQ(root->getListOfType(kind), nullptr);

    // These ids share low words (0x100000002 and 0x200000002 both end in 2), so finding p1 but not
    // p2 shows that lookup uses the whole 64-bit id.
    Probe* p1 = attach(0x100000002ull, SceneGraphType::Billboard, "p1");
    Probe* s1 = attach(0x100000003ull, SceneGraphType::Projectile, "s1");
    Probe* p2 = attach(0x200000002ull, SceneGraphType::Billboard, "p2");
    Probe* odd = attach(0xFFFFFFFF00000001ull, SceneGraphType::Projectile, "odd");  // negative as signed

    EXPECT_EQ(listOf(SceneGraphType::Billboard), (std::list<Transform*>{p1, p2}));
    EXPECT_EQ(listOf(SceneGraphType::Projectile), (std::list<Transform*>{s1, odd}));
    EXPECT_EQ(root->getListOfType(SceneGraphType::MotherShip), nullptr);
    // The children list keeps the overall attach order, mixing kinds.
    EXPECT_EQ(root->children, (std::list<Transform*>{p1, s1, p2, odd}));
    EXPECT_EQ(root->getOBjectById(0x100000002ll), p1);
    EXPECT_EQ(root->getOBjectById(static_cast<int64_t>(0xFFFFFFFF00000001ull)), odd);
    EXPECT_EQ(root->getOBjectById(0x100000004ll), nullptr);
    // The returned list is the live one: a later attach shows in it.
    std::list<Transform*>* live = root->getListOfType(SceneGraphType::Billboard);
    Probe* p3 = attach(0x200000003ull, SceneGraphType::Billboard, "p3");
    EXPECT_EQ(live->back(), p3);
}

TEST_F(SceneGraphTest, TheIdMapRefersToTheLastObjectAttachedWithAnId) {
    // Keeps whatever attaching two objects with id 0 prints out of the test output.
    testsupport::StdoutCapture quiet;
    Probe* red = attach(0, SceneGraphType::MotherShip, "red");
    Probe* blue = attach(0, SceneGraphType::MotherShip, "blue");
    // The later attach overwrites the id map entry, but both objects stay in the kind list.
    EXPECT_EQ(root->getOBjectById(0), blue);
    EXPECT_EQ(listOf(SceneGraphType::MotherShip), (std::list<Transform*>{red, blue}));
}

TEST_F(SceneGraphTest, RemovalWaitsForApplyAndThenUnregistersAndDeletes) {
    Probe* keep = attach(1, SceneGraphType::Projectile, "keep");
    Probe* gone = attach(2, SceneGraphType::Projectile, "gone");

    // Only queues the object; the object is neither unregistered nor deleted here.
    root->addToRemoveList(gone);
    // Until the removal step the object is alive and registered: pointers handed out stay valid.
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(root->getOBjectById(2), gone);
    EXPECT_EQ(listOf(SceneGraphType::Projectile), (std::list<Transform*>{keep, gone}));
    EXPECT_EQ(gone->name, "gone");

    // Removes the object from children, from its kind list and from the id map, deletes it, and
    // empties both queues.
    root->applyRemoveList();
    EXPECT_EQ(events, std::vector<std::string>{"delete gone"});
    EXPECT_EQ(root->getOBjectById(2), nullptr);
    EXPECT_EQ(root->getOBjectById(1), keep);
    EXPECT_EQ(listOf(SceneGraphType::Projectile), std::list<Transform*>{keep});
    EXPECT_EQ(root->children, std::list<Transform*>{keep});
    EXPECT_TRUE(root->removeList.empty());
    EXPECT_TRUE(root->removeList2.empty());

    // Applied once: the next frame's removal step has nothing to do.
    root->applyRemoveList();
    EXPECT_EQ(events, std::vector<std::string>{"delete gone"});
}

TEST_F(SceneGraphTest, AnEmptiedKindListStaysAndIsEmpty) {
    Probe* only = attach(7, SceneGraphType::Billboard, "only");
    root->addToRemoveList(only);
    root->applyRemoveList();
    ASSERT_NE(root->getListOfType(SceneGraphType::Billboard), nullptr);
    EXPECT_TRUE(root->getListOfType(SceneGraphType::Billboard)->empty());
}

TEST_F(SceneGraphTest, ObjectsAreDeletedOnceInRequestOrder) {
    Probe* a = attach(1, SceneGraphType::Billboard, "a");
    Probe* b = attach(2, SceneGraphType::Projectile, "b");
    Probe* c = attach(3, SceneGraphType::Projectile, "c");
    Probe* d = attach(4, SceneGraphType::Undefined, "d");
    root->addToRemoveList(c);
    root->addToRemoveList(a);
    root->addToRemoveList(c);  // a second request in the same frame changes nothing
    root->addToRemoveList(d);
    root->addToRemoveList(root->getOBjectById(1));
    // removeList2 keeps the order of first requests, and applyRemoveList deletes in that order.
    EXPECT_EQ(root->removeList2, (std::list<Transform*>{c, a, d}));

    root->applyRemoveList();
    EXPECT_EQ(events, (std::vector<std::string>{"delete c", "delete a", "delete d"}));
    EXPECT_EQ(root->children, std::list<Transform*>{b});
    EXPECT_EQ(root->getOBjectById(4), nullptr);
}

TEST_F(SceneGraphTest, IdZeroIsNeverRemoved) {
    Probe* mothership = attach(0, SceneGraphType::MotherShip, "mothership");
    // The mothership has id 0 and prints one line. The root has no parent and also id 0, so it
    // prints both lines. Neither object is queued.
    const struct {
        Transform* object;
        const char* lines;
    } cases[] = {
        {mothership, "trying to remove element with id 0\n"},
        {root, "Trying to remove element without parent\ntrying to remove element with id 0\n"},
    };
    for (const auto& c : cases) {
        testsupport::StdoutCapture out;
        root->addToRemoveList(c.object);
        EXPECT_EQ(withoutPrefixes(out.text()), c.lines);
    }
    EXPECT_TRUE(root->removeList2.empty());
    root->applyRemoveList();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(root->getOBjectById(0), mothership);
    EXPECT_EQ(root->children, std::list<Transform*>{mothership});
}

TEST_F(SceneGraphTest, AnObjectBelowAnotherNodeIsTakenFromThatNodesChildren) {
    Probe* holder = attach(1, SceneGraphType::Undefined, "holder");
    Probe* inner = new Probe(2, SceneGraphType::Projectile, "inner");
    {
        // Attaching below a non-root node may print, and that output is kept out of the test.
        testsupport::StdoutCapture quiet;
        holder->attach(inner);
    }
    Probe* direct = attach(3, SceneGraphType::Projectile, "direct");

    testsupport::StdoutCapture out;
    root->addToRemoveList(inner);
    root->addToRemoveList(direct);
    // Only inner, whose parent is holder, prints this; direct, a child of the root, prints
    // nothing.
    EXPECT_EQ(withoutPrefixes(out.text()), "Trying to remove element which is not direct child of the root\n");
    // Requests are grouped by the children list that owns the object, in the order each list was
    // first seen: holder's list, then the root's.
    ASSERT_EQ(root->removeList.size(), 2u);  // one group per children list
    EXPECT_EQ(root->removeList.front().first, &holder->children);
    EXPECT_EQ(root->removeList.back().first, &root->children);

    root->applyRemoveList();
    EXPECT_EQ(events, (std::vector<std::string>{"delete inner", "delete direct"}));
    EXPECT_TRUE(holder->children.empty());
    EXPECT_EQ(root->children, std::list<Transform*>{holder});
    EXPECT_TRUE(listOf(SceneGraphType::Projectile).empty());
}

TEST_F(SceneGraphTest, AnObjectWithoutParentIsStillRemoved) {
    // The probe is never attached: queueing it prints a warning, yet applyRemoveList still deletes
    // it and leaves the root's lists unchanged.
    Probe* loose = new Probe(5, SceneGraphType::Projectile, "loose");  // never attached
    Probe* attached = attach(6, SceneGraphType::Projectile, "attached");
    testsupport::StdoutCapture out;
    root->addToRemoveList(loose);
    EXPECT_EQ(withoutPrefixes(out.text()), "Trying to remove element without parent\n");
    root->applyRemoveList();
    EXPECT_EQ(events, std::vector<std::string>{"delete loose"});
    EXPECT_EQ(root->children, std::list<Transform*>{attached});
    EXPECT_EQ(listOf(SceneGraphType::Projectile), std::list<Transform*>{attached});
}

TEST_F(SceneGraphTest, RemovalKeepsAnIdMapEntryThatRefersToAnotherObject) {
    // The object this server gave up is still queued for removal when a replica with its id arrives.
    Probe* old = attach(42, SceneGraphType::Projectile, "old");
    // old is queued while still holding id 42; the replica attached next overwrites the map entry
    // for 42.
    root->addToRemoveList(old);
    Probe* replica = attach(42, SceneGraphType::Projectile, "replica");
    // The map entry is cleared only when it still refers to the removed object, so replica stays
    // findable under 42.
    root->applyRemoveList();
    EXPECT_EQ(events, std::vector<std::string>{"delete old"});
    EXPECT_EQ(root->getOBjectById(42), replica);
    EXPECT_EQ(listOf(SceneGraphType::Projectile), std::list<Transform*>{replica});

    // Once the replica itself is removed, the entry for 42 is cleared.
    root->addToRemoveList(replica);
    root->applyRemoveList();
    EXPECT_EQ(root->getOBjectById(42), nullptr);
}

TEST_F(SceneGraphTest, ARemovedPlayersQueuedMessagesAreDroppedBeforeItIsDeleted) {
    RegionHandler* regions = RegionHandler::getInstance();
    regions->loadRegions(VEMTRA_SOURCE_DIR "/config/one-region.cfg");
    // Loads a one-region configuration and makes region 0 this process's own region before the
    // network starts on a free port.
    regions->myself = regions->getRegion(0);
    boost::asio::io_service io;
    Network* network = Network::getInstance();
    network->init(static_cast<short>(testsupport::freePort()), &io);
    auto* player = new Player(static_cast<uint64_t>(5), Team::Red, 100);
    root->attach(player);
    // The player doubles as the peer key in the sender's TCP buffer map.
    CommEndpoint* peer = static_cast<Player*>(player);
    // Queues one message for that peer, which the count of 1 confirms.
    network->networkSender->sendServerWelcome(7, peer);
    ASSERT_EQ(network->clientMessageSender->tcpBuffer_.count(peer), 1u);
    root->addToRemoveList(player);
    // Removal drops the peer's buffered messages before the player is deleted, so the count
    // afterwards is 0.
    root->applyRemoveList();
    // Another object allocated at the same address must not inherit the old peer's packets.
    EXPECT_EQ(network->clientMessageSender->tcpBuffer_.count(peer), 0u);
    EXPECT_EQ(root->getOBjectById(5), nullptr);
}

}  // namespace
