#include "Common/Gamelogic/Game.h"

#include "Common/Scene/SceneGraph.h"

Game* Game::getInstance() {
    // Created on first use, thread-safely, and never destroyed.
    static Game* instance = new Game();
    return instance;
}

SceneGraph* Game::getCurrentScenegraph() { return SceneGraph::getInstance(); }
