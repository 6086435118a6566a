#!/bin/sh
# names_check.sh COMPILER SOURCE-ROOT OUT-DIR: compiles the name checks of
# the log viewer against mingw-w64's headers. The kernel headers ndis.h and
# ndistapi.h do not compile in a program: the preprocessor writes their
# status macros (and the NTSTATUS values some of them stand for) into
# OUT-DIR/ndis_macros.h, which the NDIS check includes.
set -e
cxx=$1 root=$2 out=$3
here=$root/tests/tools/logview
flags="-std=c++20 -Wall -Wextra -Werror -I$root/tools/logview -I$root/include"
ddk=$(dirname "$(echo '#include <windows.h>' | "$cxx" -E -x c++ - | sed -n 's/^# [0-9]* "\(.*\/windows.h\)".*/\1/p' | head -n 1)")/ddk
mkdir -p "$out"
printf '#include <ntddk.h>\n#include <ndis.h>\n#include <ndistapi.h>\n' |
  "$cxx" -E -dM -x c++ -I"$ddk" -DNDIS_MINIPORT_DRIVER -DNDIS51_MINIPORT - |
  grep -E '^#define (NDIS_)?STATUS_[A-Z0-9_]+ ' >"$out/ndis_macros.h"
"$cxx" -fsyntax-only $flags -DNDIS_MACROS="\"$out/ndis_macros.h\"" "$here/ndis_names_check.cpp"
"$cxx" -fsyntax-only $flags "$here/tapi_names_check.cpp"
echo "names agree with the headers"
