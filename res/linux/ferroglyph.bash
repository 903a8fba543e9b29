# bash completion for ferroglyph: commands, each command's flags, profile names after -profile,
# files after the flags that name a file, variable names after the -env flags.

_ferroglyph() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()

  # The command is the first word after the program and an optional leading -pause.
  local first=1
  [[ ${COMP_WORDS[1]-} == -pause ]] && first=2
  if ((COMP_CWORD == first)); then
    local top="encode decode keygen identity seal open estimate simulate gui shell profiles version"
    ((first == 1)) && [[ $cur == -* ]] && top="-pause -help -version"
    mapfile -t COMPREPLY < <(compgen -W "$top" -- "$cur")
    return
  fi
  ((COMP_CWORD < first)) && return
  local command=${COMP_WORDS[first]}

  # Flags that take a value, and what completes that value.
  case $prev in
    -profile)
      mapfile -t COMPREPLY < <(compgen -W "archive social social-hd" -- "$cur")
      return ;;
    -in | -out | -to | -sign | -identity | -from | -passphrase-file | -identity-passphrase-file)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return ;;
    -keep)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return ;;
    -passphrase-env | -identity-passphrase-env)
      mapfile -t COMPREPLY < <(compgen -v -- "$cur")
      return ;;
    -url | -crf | -preset | -hold | -chunk-size | -kdf-time | -kdf-memory | -kdf-lanes | \
      -rates | -heights | -cell | -levels | -intra-parity | -inter-parity)
      return ;;
  esac

  local pass="-passphrase-file -passphrase-env"
  local idpass="-identity-passphrase-file -identity-passphrase-env"
  local kdf="-kdf-time -kdf-memory -kdf-lanes"
  local flags
  case $command in
    encode) flags="-in -out -profile -hold -crf -preset -to -sign -no-compress -force $pass $idpass $kdf" ;;
    decode) flags="-in -url -out -profile -identity -from -require-signature -force $pass $idpass" ;;
    keygen) flags="-out -stdout -no-passphrase -force $pass $kdf" ;;
    identity) flags="-identity $idpass" ;;
    seal) flags="-in -out -to -to-self -sign -chunk-size -no-compress -force $pass $idpass $kdf" ;;
    open) flags="-in -out -identity -from -require-signature -force $pass $idpass" ;;
    estimate) flags="-in -profile -no-compress" ;;
    simulate) flags="-in -profile -crf -rates -heights -cell -levels -intra-parity -inter-parity -keep" ;;
    gui) flags="-no-browser" ;;
    shell)
      mapfile -t COMPREPLY < <(compgen -W "register unregister status" -- "$cur")
      return ;;
    *) return ;;
  esac
  if [[ $cur == -* || -z $cur ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$flags" -- "$cur")
  else
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
}

complete -F _ferroglyph ferroglyph
