#!/usr/bin/env bash
# Includes between the library's folders only point down:
#   api -> task -> protocol, report, fingerprint -> http -> platform -> base
# A folder may include itself, any folder below it, and the public header.
# libcurl's header is included only inside http/, jsoncpp's only inside
# protocol/: the layers above them see plain values.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [api]="api task protocol report fingerprint http platform base"
  [task]="task protocol report fingerprint http platform base"
  [protocol]="protocol fingerprint http platform base"
  [report]="report http platform base"
  [fingerprint]="fingerprint platform base"
  [http]="http platform base"
  [platform]="platform base"
  [base]="base"
)

status=0
# Every quoted include of PREFIX<folder>/... in a file under PREFIX<folder>/
# names a folder the table lets it use; a file right in PREFIX counts as the
# folder "top" (bare names such as "chunkup.h" pass when PREFIX is empty).
check_includes() {  # prefix ("" or "service/"), name of the table
  local prefix=$1 folder line file include target
  local -n table=$2
  for folder in "${!table[@]}"; do
    while IFS= read -r line; do
      file=${line%%:*}
      include=$(sed -n "s|^[[:space:]]*#[[:space:]]*include[[:space:]]*\"$prefix\([^\"]*\)\".*|\1|p" <<<"${line#*:}")
      [ -z "$include" ] && continue
      target=${include%%/*}
      if [ "$target" = "$include" ]; then
        [ -z "$prefix" ] && continue
        target=top
      fi
      case " ${table[$folder]} " in
        *" $target "*) ;;
        *) echo "upward or sideways include: $file includes $prefix$include"; status=1 ;;
      esac
    done < <(grep -rn "#[[:space:]]*include[[:space:]]*\"$prefix" "$prefix$folder" --include='*.h' --include='*.cpp' |
             sed 's/:[0-9]*:/:/')
  done
}
check_includes "" allowed
declare -A owner=([curl]=http [json]=protocol)
for library in "${!owner[@]}"; do
  while IFS= read -r file; do
    echo "$library's header outside ${owner[$library]}/: $file"
    status=1
  done < <(grep -rl "#[[:space:]]*include[[:space:]]*<$library/" "${!allowed[@]}" --include='*.h' --include='*.cpp' |
           grep -v "^${owner[$library]}/" || true)
done

# The service: routes -> http, web -> core -> store -> sys -> text. A backend
# (store/<name>/) is included only by store/compose.cpp, which picks it.
# SQLite only in the embedded backend; jsoncpp never in the store; the HTTP
# library never below the routes (nor in the pages).
declare -A service_allowed=(
  [routes]="routes http web core store sys text"
  [http]="http sys text"
  [web]="web text"
  [core]="core store sys text"
  [store]="store sys text"
  [sys]="sys text"
  [text]="text"
)
check_includes service/ service_allowed
while IFS= read -r line; do
  file=${line%%:*}
  backend=$(sed -n 's|.*#[[:space:]]*include[[:space:]]*"service/store/\([^/"]*\)/.*|\1|p' <<<"${line#*:}")
  case "$file" in
    service/store/compose.cpp | "service/store/$backend/"*) ;;
    service/store/*/*) echo "a backend's header outside its folder: $file"; status=1 ;;  # another backend
    *) echo "a backend's header outside the store: $file"; status=1 ;;
  esac
done < <(grep -rn '#[[:space:]]*include[[:space:]]*"service/store/[^/"]*/' service --include='*.h' --include='*.cpp' |
         sed 's/:[0-9]*:/:/' || true)
forbid() {  # library header pattern, where it may not appear, why
  local pattern=$1 why=$2
  shift 2
  while IFS= read -r file; do
    echo "$why: $file"
    status=1
  done < <(grep -rlE "#[[:space:]]*include[[:space:]]*<$pattern" "$@" --include='*.h' --include='*.cpp' || true)
}
forbid 'sqlite3\.h>' "SQLite outside the embedded backend" service/core service/routes service/sys service/text \
  $(find service -maxdepth 1 -name '*.h' -o -maxdepth 1 -name '*.cpp') \
  $(find service/store -maxdepth 1 -name '*.h' -o -maxdepth 1 -name '*.cpp')
forbid 'json/' "jsoncpp in the store" service/store
# libpq in the PostgreSQL backend alone.
forbid '(libpq-fe|libpq-events|postgres_ext|pg_config)\.h>' "libpq outside the service's PostgreSQL backend" \
  $(find service -name '*.h' -o -name '*.cpp' | grep -v '^service/store/postgres/')
forbid 'httplib\.h>' "the HTTP library outside http/, routes/ and the server" service/core service/store \
  service/sys service/text service/web
# The service talks to an S3 store through libcurl in its S3 backend alone.
forbid 'curl/' "libcurl outside the service's store/s3" \
  $(find service -name '*.h' -o -name '*.cpp' | grep -v '^service/store/s3/')
# libmicrohttpd serves connections in the front alone; routes see httplib's
# value types.
forbid 'microhttpd\.h>' "libmicrohttpd outside the service's http/" service/core service/store service/sys \
  service/text service/web service/routes $(find service -maxdepth 1 -name '*.h' -o -maxdepth 1 -name '*.cpp')
[ "$status" -eq 0 ] && echo "layers: every include points down; libcurl and jsoncpp stay in their layers;" \
  "SQLite stays in the service's embedded backend, libpq in its PostgreSQL backend, jsoncpp out of its store, the HTTP library out of its core, store, text and pages," \
  "libmicrohttpd in its http/, libcurl in its store/s3"
exit "$status"
