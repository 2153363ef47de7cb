#pragma once

#include <QString>

// A file size for people, in decimal units: "0 bytes", "1 byte", "999 bytes", then KB without
// decimals, MB with one, GB and above with two, trailing zeros of the fraction dropped
// ("1 KB", "1.5 MB", "532 MB", "1.23 GB", "5 GB"). English number format.
QString formattedByteCount(qint64 bytes);
