# fish completion for vesk-flash: its options, the serial numbers, USB ports
# and paths of the attached units (as --list gives them), key files and
# firmware images.

# The column of --list for the attached units: 2 serial, 3 location, 4 path.
function __vesk_flash_units
    vesk-flash --list 2>/dev/null | awk -v c=$argv[1] '($1 == "application" || $1 == "bootloader") && $c != "-" { print $c }'
end

complete -c vesk-flash -f -a '(__fish_complete_suffix .bin)'
complete -c vesk-flash -s l -l list -d 'List the attached Vesks and exit'
complete -c vesk-flash -s s -l serial -x -a '(__vesk_flash_units 2)' -d 'Flash the Vesk with this serial number'
complete -c vesk-flash -l location -x -a '(__vesk_flash_units 3)' -d 'Flash the Vesk on this USB port'
complete -c vesk-flash -l port -x -a '(__vesk_flash_units 3)' -d 'Flash the Vesk on this USB port'
complete -c vesk-flash -l path -x -a '(__vesk_flash_units 4)' -d 'Flash the Vesk at this HID path'
complete -c vesk-flash -s a -l all -d 'Flash every attached Vesk'
complete -c vesk-flash -s w -l wait -d 'Wait for the Vesk to appear first'
complete -c vesk-flash -l station -d 'Flash every Vesk as it is plugged in, until Ctrl-C'
complete -c vesk-flash -l journal -r -F -d 'With --station: the journal file'
complete -c vesk-flash -l key -r -a '(__fish_complete_suffix .pub)' -d 'Also trust this minisign public key'
complete -c vesk-flash -l allow-unsigned -d 'Flash an image that no trusted key signed'
complete -c vesk-flash -l allow-downgrade -d 'Flash a signed version older than the one running'
complete -c vesk-flash -s n -l dry-run -d 'Make every check, say what would be done, write nothing'
complete -c vesk-flash -l history -d 'Show what was flashed on this machine, and when'
complete -c vesk-flash -s v -l verbose -d "Also show the Vesk's own lines and the log"
complete -c vesk-flash -s q -l quiet -d 'Show nothing but errors'
complete -c vesk-flash -l json -d 'One JSON object per line on standard output'
complete -c vesk-flash -s h -l help -d 'Show the help and exit'
complete -c vesk-flash -s V -l version -d 'Show the version and exit'
