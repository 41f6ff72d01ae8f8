#pragma once

namespace virtualpen {

// What the one-shot faults of the present fault plan have used up.
struct FaultConsumption
{
    int notificationsDropped = 0;
    bool wrongOffsetGiven = false;
    bool disconnected = false;
};

} // namespace virtualpen
