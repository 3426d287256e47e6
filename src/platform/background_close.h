// Closes that may take their time on a thread of their own.
//
// The last close of a data file that a pack replaced frees the file: the
// kernel drops its cached pages and frees its blocks, and on a file system
// that discards freed blocks that waits for the device. Over a nightly run of
// thousands of bases those closes took a third of the pack's time. Handed to
// a thread of its own they overlap the packing of the next bases; the run
// waits for the last of them before it ends (WaitForBackgroundCloses).
#ifndef PLATFORM_BACKGROUND_CLOSE_H_
#define PLATFORM_BACKGROUND_CLOSE_H_

// Hands `fd` to the closing thread (started with the first one). False when
// no thread can be had: the caller closes it itself.
bool HandOverClose(int fd);

// Returns once every descriptor handed over is closed.
void WaitForBackgroundCloses();

#endif  // PLATFORM_BACKGROUND_CLOSE_H_
