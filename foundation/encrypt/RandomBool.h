#pragma once

// A fair coin toss.
bool randomBool();
