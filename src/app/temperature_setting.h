#pragma once

#include <QString>

// The temperature setting's rule and stored form, apart from the model.

// What the setter keeps for `value`: 0 for 0 or less (and for a value that is not a number),
// 1.5 at most, else the value rounded to one decimal with halves away from zero.
double storedTemperature(double value);

// The setting row's text of a temperature: the shortest decimal that reads back as the same
// number, with at least one digit after the point ("0.3", "1.0", "0.0").
QString temperatureText(double value);
