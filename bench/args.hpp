// The arguments every bench program takes: the database to run against and
// the seconds of each timed run.
//
//   <program> <host> <port> <user> <password> <database> [seconds per run]
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

struct Args {
  std::string host, user, password, database;
  unsigned port = 3306;
  double seconds = 5;
};

// The arguments, or the usage on standard error and exit status 2.
inline Args ReadArgs(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s host port user password database [seconds]\n", argv[0]);
    std::exit(2);
  }
  return Args{argv[1], argv[3], argv[4], argv[5], static_cast<unsigned>(std::atoi(argv[2])),
              argc > 6 ? std::atof(argv[6]) : 5.0};
}

}  // namespace bench
