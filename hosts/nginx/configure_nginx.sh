#!/usr/bin/env bash
# Runs nginx's configure script in a copy of nginx-dev's source tree with the flags Debian's nginx
# was built with (conf_flags), so that the headers it generates (objs/ngx_auto_config.h, ...) and
# so the module's binary signature match the packaged server.
#   configure_nginx.sh SOURCE_TREE COPY MODULE_DIR
set -euo pipefail
source_tree=$1 copy=$2 module_dir=$3
rm -rf "$copy"
cp -r "$source_tree" "$copy"
cd "$copy"
# shellcheck disable=SC1091
. ./conf_flags
if ! ./configure "${NGX_CONF_FLAGS[@]}" --add-dynamic-module="$module_dir" >configure.log 2>&1; then
  cat configure.log >&2
  exit 1
fi
