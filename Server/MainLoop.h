#pragma once

#include <cstdint>
#include <string>

// The game thread's work: the frame function and its per-step timing, and the other functions the
// scheduler calls. They live in the server library (not beside main) so tests can drive them.

// The six timed steps of a frame; the values index time_used_in_func.
enum Funcs {
    ReceiveFunc = 0,
    CollissionFunc = 1,
    SceneUpdateFunc = 2,
    SendFunc = 3,
    ConvertFunc = 4,
    ApplyRemoveListFunc = 5,
    MaxValues = 6
};

// Set from the option collide-all: projectiles also collide with projectiles, players with players.
extern bool shouldCollideAllObjects;

// Running average duration of each step in whole milliseconds: new = (old + duration) / 2.
extern uint64_t time_used_in_func[MaxValues];

// One frame: time step, receive, collision, scene update, send, convert, remove, console.
void mainLoop();

// Writes one row of the measurement log (once a second, with logging on).
void logToFile();

// The once-a-second check of the links to the neighbouring servers.
void checkSurroundingServers();

// Folds the duration of step f, which started at wall-clock millisecond t, into its average and
// returns the current wall-clock millisecond, the start of the next step.
uint64_t updateTimeUsedInFunc(Funcs f, uint64_t t);

// Prints the six averages (not at its first call) and sets them to 0.
void PrintOutTimeUsedInFunc();

// A bandwidth as text with the largest unit that applies: 1536 gives "1.5KB".
std::string writeOutBandwidth(float bw, bool bytes);
