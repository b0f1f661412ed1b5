// Release constants; the text and the numbers agree with DESCRIPTION.
#ifndef DOKAV_H
#define DOKAV_H

#define DOKAV_VERSION "0.1.0"
#define DOKAV_VERSION_MAJOR 0
#define DOKAV_VERSION_MINOR 1
#define DOKAV_VERSION_PATCH 0

#endif
