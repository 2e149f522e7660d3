#pragma once

class SceneGraph;

// The access point to the world for the networking code and the object factory.
class Game {
public:
    static Game* getInstance();

    // The one scene graph root.
    SceneGraph* getCurrentScenegraph();

private:
    Game() = default;
};
