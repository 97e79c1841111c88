# bash completion for dbhost: commands, options, query modes and formats, and the names of the
# registered databases (asked from 'dbhost databases --format json' with the record-file options
# already on the line).

_dbhost_databases() {
  local -a conf=()
  local i w
  for ((i = 1; i < COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    case $w in
      -c | -m | -d | --plugin-dir | --key-file)
        conf+=("$w" "${COMP_WORDS[i + 1]}")
        ((i++))
        ;;
      --manual-open-db) conf+=("$w") ;;
      -*) ;;
      *) break ;;
    esac
  done
  # Top-level records are indented by four spaces; a schema's own "name" lies deeper.
  "${COMP_WORDS[0]}" "${conf[@]}" --manual-open-db databases --format json 2>/dev/null |
    sed -n 's/^    "name": "\(.*\)",\{0,1\}$/\1/p'
}

_dbhost() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD - 1]}
  local commands="init databases query exec import copy backup restore verify kv password help"
  local global="-c -m -d --manual-open-db --key-file --plugin-dir -v --verbose -h --help --version"

  # The command is the first word that is neither a global option nor its value.
  local i w command="" at=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    case $w in
      -c | -m | -d | --key-file | --plugin-dir) ((i++)) ;;
      -*) ;;
      *)
        command=$w
        at=$i
        break
        ;;
    esac
  done

  # Values of options.
  case $prev in
    -c | -m | -d | --key-file | --out | -o | --catalog | --skip-bad)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --plugin-dir | --to | --from)
      COMPREPLY=($(compgen -d -- "$cur"))
      return
      ;;
    --mode)
      COMPREPLY=($(compgen -W "names first_row first_col first_val orm_first_row rows orm_rows total header rb_std rb_orm rb_orm_total rb_orm_rows" -- "$cur"))
      return
      ;;
    --format | -f)
      local formats="json csv xml uof table"
      [[ $command == databases || $command == kv ]] && formats="text json"
      [[ $command == import ]] && formats="csv json jsonl"
      COMPREPLY=($(compgen -W "$formats" -- "$cur"))
      return
      ;;
    --sqlite | --bind | -b | --separator | --null | --indent | --root | --row | --ttl | --columns | --type | --batch | --table | -t)
      return
      ;;
  esac

  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "$global" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    fi
    return
  fi

  local opts=""
  case $command in
    init) opts="--sqlite --add-sqlite --add-mariadb --add-redis --host --port --user" ;;
    databases) opts="--format" ;;
    query) opts="--mode --format --bind --header --null --separator --indent --root --row --six-decimals --csv-plain --no-bom --no-formula-guard --out" ;;
    exec) opts="--atomic" ;;
    copy) opts="--table --create --replace --quiet" ;;
    import) opts="--format --header --columns --create --type --replace --append --batch --commit-every --null --separator --skip-bad --quiet" ;;
    backup) opts="--to --catalog --quiet" ;;
    restore) opts="--from --catalog --quiet" ;;
    verify) opts="--from --catalog" ;;
    kv) opts="--ttl --hex --format" ;;
    password) opts="--key-file" ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts --help" -- "$cur"))
    return
  fi
  # The first operand of query, exec, import, copy and kv is a database name (copy's second
  # too); kv's second its operation; import's third a file.
  local operand=0
  for ((i = at + 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --mode | --format | -f | --bind | -b | --null | --separator | --indent | --root | --row | --out | -o | --ttl | --columns | --type | --batch | --skip-bad | --table | -t) ((i++)) ;;
      -*) ;;
      *) ((operand++)) ;;
    esac
  done
  case $command in
    query | exec | kv | import | copy)
      if ((operand == 0)) || { [[ $command == copy ]] && ((operand == 1)); }; then
        COMPREPLY=($(compgen -W "$(_dbhost_databases)" -- "$cur"))
      elif [[ $command == kv ]] && ((operand == 1)); then
        COMPREPLY=($(compgen -W "get set del scan ttl incr clear" -- "$cur"))
      elif [[ $command == import ]] && ((operand == 2)); then
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      ;;
    help)
      ((operand == 0)) && COMPREPLY=($(compgen -W "${commands% help}" -- "$cur"))
      ;;
  esac
}

complete -F _dbhost dbhost
