<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>MainWindow</name>
    <message>
        <source>Disconnected</source>
        <translation>Getrennt</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>Progress</source>
        <translation>Fortschritt</translation>
    </message>
    <message>
        <source>Load File</source>
        <translation>Datei laden</translation>
    </message>
    <message>
        <source>Upgrade</source>
        <translation>Aktualisieren</translation>
    </message>
    <message>
        <source>Vesk to upgrade</source>
        <translation>Zu aktualisierender Vesk</translation>
    </message>
    <message>
        <source>Choose a Vesk</source>
        <translation>Einen Vesk wählen</translation>
    </message>
    <message>
        <source>Why it failed</source>
        <translation>Grund des Fehlers</translation>
    </message>
    <message>
        <source>Open File</source>
        <translation>Datei öffnen</translation>
    </message>
    <message>
        <source>Firmware (*.bin)</source>
        <translation>Firmware (*.bin)</translation>
    </message>
    <message>
        <source>Error: No File Selected</source>
        <translation>Fehler: Keine Datei gewählt</translation>
    </message>
    <message>
        <source>Error: No File</source>
        <translation>Fehler: Keine Datei</translation>
    </message>
    <message>
        <source>Error: No Device</source>
        <translation>Fehler: Kein Gerät</translation>
    </message>
    <message>
        <source>Error: Cannot Read File</source>
        <translation>Fehler: Datei nicht lesbar</translation>
    </message>
    <message>
        <source>Error: Empty File</source>
        <translation>Fehler: Leere Datei</translation>
    </message>
    <message>
        <source>Upgrading</source>
        <translation>Aktualisierung</translation>
    </message>
    <message>
        <source>Upgrading...Please Wait</source>
        <translation>Aktualisierung...Bitte warten</translation>
    </message>
    <message>
        <source>Upgrading...Failed</source>
        <translation>Aktualisierung...Fehlgeschlagen</translation>
    </message>
    <message>
        <source>Upgrading...Success</source>
        <translation>Aktualisierung...Erfolgreich</translation>
    </message>
    <message>
        <source>Another program is using the Vesk</source>
        <translation>Ein anderes Programm verwendet den Vesk</translation>
    </message>
    <message>
        <source>Bootloader</source>
        <translation>Bootloader</translation>
    </message>
    <message>
        <source>Vesk One v</source>
        <translation>Vesk One v</translation>
    </message>
    <message>
        <source>The Vesk does not answer</source>
        <translation>Der Vesk antwortet nicht</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Verbunden</translation>
    </message>
    <message>
        <source>%1, %2</source>
        <translation>%1, %2</translation>
    </message>
    <message>
        <source>Connected: %1</source>
        <translation>Verbunden: %1</translation>
    </message>
    <message>
        <source>Connected: %1 at %2</source>
        <translation>Verbunden: %1 an %2</translation>
    </message>
    <message>
        <source>%1, gone</source>
        <translation>%1, nicht mehr da</translation>
    </message>
    <message>
        <source>%1 at %2, gone</source>
        <translation>%1 an %2, nicht mehr da</translation>
    </message>
    <message>
        <source>press Upgrade</source>
        <translation>„Aktualisieren“ drücken</translation>
    </message>
    <message>
        <source>Flash the chosen file into the Vesk</source>
        <translation>Die gewählte Datei in den Vesk schreiben</translation>
    </message>
    <message>
        <source>Choose a firmware file first</source>
        <translation>Zuerst eine Firmware-Datei wählen</translation>
    </message>
    <message>
        <source>No Vesk is connected</source>
        <translation>Kein Vesk ist verbunden</translation>
    </message>
    <message>
        <source>The Vesk runs this file now; choose a file to upgrade again</source>
        <translation>Der Vesk läuft jetzt mit dieser Datei; für eine neue Aktualisierung eine Datei wählen</translation>
    </message>
    <message>
        <source>Desktop</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>orvel</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Rebooting into the bootloader...</source>
        <translation>Neustart in den Bootloader...</translation>
    </message>
    <message>
        <source>Writing %p %</source>
        <translation>Schreiben %p %</translation>
    </message>
    <message>
        <source>Verifying...</source>
        <translation>Prüfen...</translation>
    </message>
    <message>
        <source>Restarting...</source>
        <translation>Neustart...</translation>
    </message>
    <message>
        <source>Done</source>
        <translation>Fertig</translation>
    </message>
    <message>
        <source>An upgrade is running. If the window closes now, the upgrade stops and the Vesk stays in its bootloader; the next upgrade finishes it.

Close the window?</source>
        <translation>Eine Aktualisierung läuft. Wird das Fenster jetzt geschlossen, hält die Aktualisierung an und der Vesk bleibt in seinem Bootloader; die nächste Aktualisierung schließt sie ab.

Fenster schließen?</translation>
    </message>
    <message>
        <source>Stop and Close</source>
        <translation>Anhalten und schließen</translation>
    </message>
    <message>
        <source>Keep Upgrading</source>
        <translation>Weiter aktualisieren</translation>
    </message>
    <message>
        <source>Signature</source>
        <translation>Signatur</translation>
    </message>
    <message>
        <source>signed, version %1 (key %2)</source>
        <translation>signiert, Version %1 (Schlüssel %2)</translation>
    </message>
    <message>
        <source>unsigned</source>
        <translation>unsigniert</translation>
    </message>
    <message>
        <source>signature refused</source>
        <translation>Signatur abgelehnt</translation>
    </message>
    <message>
        <source>What to do</source>
        <translation>Was zu tun ist</translation>
    </message>
    <message>
        <source>An upgrade is running: wait until it ends.</source>
        <translation>Ein Upgrade läuft: warten, bis es endet.</translation>
    </message>
    <message>
        <source>The Vesk waits in its bootloader: load a firmware file and press Upgrade to finish.</source>
        <translation>Der Vesk wartet in seinem Bootloader: eine Firmware-Datei laden und zum Abschließen „Aktualisieren“ drücken.</translation>
    </message>
    <message>
        <source>The Vesk waits in its bootloader: press Upgrade to finish.</source>
        <translation>Der Vesk wartet in seinem Bootloader: zum Abschließen „Aktualisieren“ drücken.</translation>
    </message>
    <message>
        <source>Failed</source>
        <translation>Fehlgeschlagen</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
    <message>
        <source>Error: File Too Large</source>
        <translation>Fehler: Datei zu groß</translation>
    </message>
    <message>
        <source>larger than any Vesk image can be</source>
        <translation>größer, als ein Vesk-Abbild sein kann</translation>
    </message>
    <message>
        <source>An upgrade is running</source>
        <translation>Eine Aktualisierung läuft</translation>
    </message>
</context>
<context>
    <name>UnitList</name>
    <message>
        <source>Bootloader</source>
        <translation>Bootloader</translation>
    </message>
    <message>
        <source>Application</source>
        <translation>Anwendung</translation>
    </message>
    <message>
        <source>%1, %2</source>
        <translation>%1, %2</translation>
    </message>
    <message>
        <source>%1, %2 at %3</source>
        <translation>%1, %2 an %3</translation>
    </message>
    <message>
        <source>%1, version %2</source>
        <translation>%1, Version %2</translation>
    </message>
    <message>
        <source>%1, version unreadable</source>
        <translation>%1, Version nicht lesbar</translation>
    </message>
</context>
<context>
    <name>upgrade</name>
    <message>
        <source>the check of the image&apos;s signature</source>
        <translation>die Prüfung der Signatur des Abbilds</translation>
    </message>
    <message>
        <source>the question which version it runs</source>
        <translation>die Frage, welche Version er ausführt</translation>
    </message>
    <message>
        <source>The image is not signed, and a signing key is trusted</source>
        <translation>Das Abbild ist nicht signiert, und ein Signaturschlüssel ist als vertrauenswürdig eingerichtet</translation>
    </message>
    <message>
        <source>The image or its signature was altered since it was signed</source>
        <translation>Das Abbild oder seine Signatur wurde seit dem Signieren verändert</translation>
    </message>
    <message>
        <source>The image is signed by key {key_id}, which is not trusted</source>
        <translation>Das Abbild ist mit dem Schlüssel {key_id} signiert, dem nicht vertraut wird</translation>
    </message>
    <message>
        <source>The image is signed for another product than the Vesk</source>
        <translation>Das Abbild ist für ein anderes Produkt als den Vesk signiert</translation>
    </message>
    <message>
        <source>The image&apos;s signature file is not a minisign signature</source>
        <translation>Die Signaturdatei des Abbilds ist keine minisign-Signatur</translation>
    </message>
    <message>
        <source>The Vesk runs {running_version}, newer than the signed {signed_version}</source>
        <translation>Der Vesk führt {running_version} aus, neuer als die signierte {signed_version}</translation>
    </message>
    <message>
        <source>The Vesk came back running {running_version}, not the signed {signed_version}</source>
        <translation>Der Vesk kam mit {running_version} zurück, nicht mit der signierten {signed_version}</translation>
    </message>
    <message>
        <source>choose an image its maker signed for the Vesk</source>
        <translation>ein Abbild wählen, das sein Hersteller für den Vesk signiert hat</translation>
    </message>
    <message>
        <source>choose an image at least as new as the one it runs</source>
        <translation>ein Abbild wählen, das mindestens so neu ist wie das laufende</translation>
    </message>
    <message>
        <source>check that the image and its signature belong together, and {again}</source>
        <translation>prüfen, ob Abbild und Signatur zusammengehören, und {again}</translation>
    </message>
    <message>
        <source>The Vesk was restarted and told that the upgrade is done, but it runs {running_version}</source>
        <translation>Der Vesk wurde neu gestartet und über das Ende der Aktualisierung informiert, führt aber {running_version} aus</translation>
    </message>
    <message>
        <source>the upgrade</source>
        <translation>die Aktualisierung</translation>
    </message>
    <message>
        <source>opening the Vesk</source>
        <translation>das Öffnen des Vesk</translation>
    </message>
    <message>
        <source>the start of the upgrade</source>
        <translation>den Beginn der Aktualisierung</translation>
    </message>
    <message>
        <source>the reboot into its bootloader</source>
        <translation>den Neustart in seinen Bootloader</translation>
    </message>
    <message>
        <source>reading the image file</source>
        <translation>das Lesen der Abbilddatei</translation>
    </message>
    <message>
        <source>the request for its flash geometry</source>
        <translation>die Abfrage seiner Flash-Geometrie</translation>
    </message>
    <message>
        <source>the write of pages {first} to {last}</source>
        <translation>das Schreiben der Seiten {first} bis {last}</translation>
    </message>
    <message>
        <source>the check of the written image</source>
        <translation>die Prüfung des geschriebenen Abbilds</translation>
    </message>
    <message>
        <source>the reboot into the new image</source>
        <translation>den Neustart in das neue Abbild</translation>
    </message>
    <message>
        <source>the message that the upgrade is done</source>
        <translation>die Meldung, dass die Aktualisierung fertig ist</translation>
    </message>
    <message>
        <source>The Vesk refused {step} (it answered {status})</source>
        <translation>Der Vesk hat abgelehnt: {step} (Antwort {status})</translation>
    </message>
    <message>
        <source>The Vesk did not answer {step} in time</source>
        <translation>Der Vesk hat nicht rechtzeitig geantwortet auf: {step}</translation>
    </message>
    <message>
        <source>The connection to the Vesk was lost during {step}</source>
        <translation>Die Verbindung zum Vesk ging verloren bei: {step}</translation>
    </message>
    <message>
        <source>The Vesk's answer to {step} could not be read</source>
        <translation>Die Antwort des Vesk war nicht lesbar auf: {step}</translation>
    </message>
    <message>
        <source>The bootloader did not report its flash geometry</source>
        <translation>Der Bootloader hat seine Flash-Geometrie nicht gemeldet</translation>
    </message>
    <message>
        <source>The bootloader's flash geometry has no usable &quot;{key}&quot;</source>
        <translation>Der Flash-Geometrie des Bootloaders fehlt ein brauchbarer Wert „{key}“</translation>
    </message>
    <message>
        <source>The bootloader reports a flash geometry that nothing can be written in</source>
        <translation>Der Bootloader meldet eine Flash-Geometrie, in die nichts geschrieben werden kann</translation>
    </message>
    <message>
        <source>The image is {length} bytes, but the Vesk has room for {limit}</source>
        <translation>Das Abbild hat {length} Bytes, der Vesk hat aber nur Platz für {limit}</translation>
    </message>
    <message>
        <source>The image is {length} bytes, not a whole number of the Vesk's {limit}-byte pages</source>
        <translation>Das Abbild hat {length} Bytes, keine ganze Zahl der {limit}-Byte-Seiten des Vesk</translation>
    </message>
    <message>
        <source>The image is empty</source>
        <translation>Das Abbild ist leer</translation>
    </message>
    <message>
        <source>The Vesk's pages of {length} bytes do not fit a {limit}-byte request</source>
        <translation>Die Seiten des Vesk von {length} Bytes passen in keine Anfrage von {limit} Bytes</translation>
    </message>
    <message>
        <source>The Vesk did not come back after {step}</source>
        <translation>Der Vesk kam nicht zurück nach: {step}</translation>
    </message>
    <message>
        <source>Another attached Vesk cannot be told apart from this one</source>
        <translation>Ein anderer angeschlossener Vesk ist von diesem nicht zu unterscheiden</translation>
    </message>
    <message>
        <source>No image file was given</source>
        <translation>Es wurde keine Abbilddatei angegeben</translation>
    </message>
    <message>
        <source>The image file could not be read</source>
        <translation>Die Abbilddatei konnte nicht gelesen werden</translation>
    </message>
    <message>
        <source>The upgrade was stopped before {step}</source>
        <translation>Die Aktualisierung wurde angehalten vor: {step}</translation>
    </message>
    <message>
        <source>Another program is using the Vesk</source>
        <translation>Ein anderes Programm verwendet den Vesk</translation>
    </message>
    <message>
        <source>This user may not open the Vesk's /dev/hidraw node</source>
        <translation>Dieser Benutzer darf den /dev/hidraw-Knoten des Vesk nicht öffnen</translation>
    </message>
    <message>
        <source>The Vesk may be in its bootloader, nothing written</source>
        <translation>Der Vesk ist vielleicht in seinem Bootloader, nichts geschrieben</translation>
    </message>
    <message>
        <source>Nothing on the Vesk was changed</source>
        <translation>Am Vesk wurde nichts verändert</translation>
    </message>
    <message>
        <source>The Vesk waits in its bootloader, nothing written</source>
        <translation>Der Vesk wartet in seinem Bootloader, nichts wurde geschrieben</translation>
    </message>
    <message>
        <source>The Vesk stays in its bootloader, its image partly written</source>
        <translation>Der Vesk bleibt in seinem Bootloader, sein Abbild ist teilweise geschrieben</translation>
    </message>
    <message>
        <source>The new image is written and verified, not yet started</source>
        <translation>Das neue Abbild ist geschrieben und geprüft, aber noch nicht gestartet</translation>
    </message>
    <message>
        <source>The Vesk was restarted into the new image but not told that the upgrade is done</source>
        <translation>Der Vesk wurde mit dem neuen Abbild neu gestartet, aber nicht über das Ende der Aktualisierung informiert</translation>
    </message>
    <message>
        <source>The Vesk runs the new image</source>
        <translation>Der Vesk läuft mit dem neuen Abbild</translation>
    </message>
    <message>
        <source>choose an image made for this Vesk</source>
        <translation>ein Abbild für diesen Vesk wählen</translation>
    </message>
    <message>
        <source>After {step} a Vesk that may be another unit came to its USB port, and it was left alone</source>
        <translation>Ein Vesk, der ein anderes Gerät sein kann, kam an seinen USB-Anschluss (nach: {step}); er wurde nicht angerührt</translation>
    </message>
    <message>
        <source>The Vesk left before it could be opened</source>
        <translation>Der Vesk war fort, bevor er geöffnet werden konnte</translation>
    </message>
    <message>
        <source>plug in the Vesk being upgraded and {again} to finish</source>
        <translation>den zu aktualisierenden Vesk anstecken und zum Abschließen {again}</translation>
    </message>
    <message>
        <source>plug it in again and {again}</source>
        <translation>ihn wieder anstecken und {again}</translation>
    </message>
    <message>
        <source>plug it in again and {again} to finish</source>
        <translation>ihn wieder anstecken und zum Abschließen {again}</translation>
    </message>
    <message>
        <source>leave only the one to upgrade attached and {again}</source>
        <translation>nur den zu aktualisierenden angeschlossen lassen und {again}</translation>
    </message>
    <message>
        <source>choose a readable image file</source>
        <translation>eine lesbare Abbilddatei wählen</translation>
    </message>
    <message>
        <source>close the other program, or wait for it to finish</source>
        <translation>das andere Programm schließen oder warten, bis es fertig ist</translation>
    </message>
    <message>
        <source>install the udev rule 70-vesk.rules, or run as root</source>
        <translation>die udev-Regel 70-vesk.rules installieren oder als root ausführen</translation>
    </message>
    <message>
        <source>Windows did not let this program open the Vesk</source>
        <translation>Windows hat diesem Programm das Öffnen des Vesk nicht erlaubt</translation>
    </message>
    <message>
        <source>close other programs that use the Vesk, or unplug it and plug it back in</source>
        <translation>andere Programme schließen, die den Vesk verwenden, oder ihn abziehen und wieder anstecken</translation>
    </message>
    <message>
        <source>{again} to try again</source>
        <translation>zum erneuten Versuch {again}</translation>
    </message>
    <message>
        <source>{again} to finish</source>
        <translation>zum Abschließen {again}</translation>
    </message>
    <message>
        <source>{reason}. {place}; {remedy}.</source>
        <translation>{reason}. {place}; {remedy}.</translation>
    </message>
    <message>
        <source>{reason}; {remedy}.</source>
        <translation>{reason}; {remedy}.</translation>
    </message>
    <message>
        <source>The file is in {detail} format, not a raw image</source>
        <translation>Die Datei ist im Format {detail}, kein reines Abbild</translation>
    </message>
    <message>
        <source>choose the raw .bin image, or convert this file to raw binary</source>
        <translation>das reine .bin-Abbild wählen oder diese Datei in reines Binärformat umwandeln</translation>
    </message>
    <message>
        <source>The file is larger than the {limit} bytes any Vesk image can be</source>
        <translation>Die Datei ist größer als die {limit} Bytes, die ein Vesk-Abbild höchstens haben kann</translation>
    </message>
    <message>
        <source>Signing keys are configured, but no usable one can check the image: {detail}</source>
        <translation>Signaturschlüssel sind eingerichtet, aber keiner davon kann das Abbild prüfen: {detail}</translation>
    </message>
    <message>
        <source>make each key folder and key file a plain one that only its owner can write, or {again} with a usable key</source>
        <translation>jeden Schlüsselordner und jede Schlüsseldatei gewöhnlich und nur für den Besitzer schreibbar machen, oder mit einem nutzbaren Schlüssel {again}</translation>
    </message>
    <message>
        <source>make each key folder and key file one that only administrators can change, or {again} with a usable key</source>
        <translation>jeden Schlüsselordner und jede Schlüsseldatei nur für Administratoren änderbar machen, oder mit einem nutzbaren Schlüssel {again}</translation>
    </message>
    <message>
        <source>The signed version {signed_version} is longer than the 32 bytes a Vesk can report, so it could never be confirmed</source>
        <translation>Die signierte Version {signed_version} ist länger als die 32 Bytes, die ein Vesk melden kann, und ließe sich daher nie bestätigen</translation>
    </message>
    <message>
        <source>choose an image signed with a shorter version</source>
        <translation>ein Abbild wählen, das mit einer kürzeren Version signiert ist</translation>
    </message>
    <message>
        <source>The version the Vesk runs could not be read or compared with the signed {signed_version}, so going back to an older one cannot be ruled out</source>
        <translation>Die Version, die der Vesk ausführt, konnte nicht gelesen oder mit der signierten {signed_version} verglichen werden, daher ist eine Rückkehr zu einer älteren nicht auszuschließen</translation>
    </message>
    <message>
        <source>{again} once the Vesk reports its version, or allow a downgrade</source>
        <translation>{again}, sobald der Vesk seine Version meldet, oder ein Zurückstufen erlauben</translation>
    </message>
    <message>
        <source>{running} → {signed}, signed by key {key_id}</source>
        <translation>{running} → {signed}, signiert mit Schlüssel {key_id}</translation>
    </message>
    <message>
        <source>version {signed}, signed by key {key_id}</source>
        <translation>Version {signed}, signiert mit Schlüssel {key_id}</translation>
    </message>
    <message>
        <source>signed by key {key_id}, naming no version</source>
        <translation>signiert mit Schlüssel {key_id}, ohne Versionsangabe</translation>
    </message>
    <message>
        <source>{running} → an unsigned image</source>
        <translation>{running} → ein unsigniertes Abbild</translation>
    </message>
    <message>
        <source>an unsigned image</source>
        <translation>ein unsigniertes Abbild</translation>
    </message>
    <message>
        <source>{running} → an image no trusted key vouches for, let through</source>
        <translation>{running} → ein Abbild, für das kein vertrauenswürdiger Schlüssel bürgt, durchgelassen</translation>
    </message>
    <message>
        <source>an image no trusted key vouches for, let through</source>
        <translation>ein Abbild, für das kein vertrauenswürdiger Schlüssel bürgt, durchgelassen</translation>
    </message>
</context>
</TS>
