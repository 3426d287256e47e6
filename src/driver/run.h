// The run driver: banner, command line, log, configuration, one command.
#ifndef DRIVER_RUN_H_
#define DRIVER_RUN_H_

// Runs one command and returns the process exit code: 0 done, 1 command line,
// 2 configuration, 3 the command could not start its work.
int RunDrav(int argc, char** argv);

#endif  // DRIVER_RUN_H_
