// Writes quillon-cli's man page or its bash completion, made from the same help texts the
// program prints, to standard output. Run by the build.
#include "cli/help_text.h"

#include <cstdio>
#include <string_view>

int main(int argc, char **argv) {
  const std::string_view what = argc > 1 ? argv[1] : "";
  if (what == "man") {
    std::fputs(quillon::cli::manPage().c_str(), stdout);
  } else if (what == "bash") {
    std::fputs(quillon::cli::bashCompletion().c_str(), stdout);
  } else {
    std::fputs("usage: quillon-docgen man|bash\n", stderr);
    return 2;
  }
  return 0;
}
