#Requires -Version 5.1
<#
.SYNOPSIS
The tests only a real Windows machine shows, run from the folder that
scripts/windows-ci-pack.sh lays out (the CI artifact "windows-ci").

.DESCRIPTION
Runs as an administrator in Windows PowerShell 5.1 on Windows 10, 11 or Server 2019 and later,
never under Wine:
  - every tests/win program of both trees (x64, x86), natively;
  - the e2e suite natively (tests/e2e through the harness's Windows backend), with the update
    server's name and the test names mapped to 127.0.0.1 in the hosts file and the test CA
    trusted in LocalMachine\Root for the run only;
  - the administrator's guide's two scripts that make the data folder beforehand, taken from
    docs/admin.md: the folders they make, a second run, a junction at either name, an Almerit
    that exists;
  - the control actions of the shipped program against the service manager, service mode
    under it against tools/update_server.py serving server/sample on 127.0.0.1:443, and the
    event texts read back with Get-WinEvent;
  - the package: installed with STARTSERVICE=0 and without (its install folder's locked access
    list read back), repaired with /fomus, upgraded to the raised version, the older package
    refused over it with its downgrade message, an upgrade that fails inside its transaction
    rolled back (also with the service disabled: still disabled after it), removed; the entry
    read back with sc.exe qc, qfailure and qfailureflag.
It refuses a machine where the product is installed or its folders exist (the tests delete
them). Everything it adds (hosts lines, the CA, service entries, packages, folders) is removed
at the end, also after a failure. One line per check ("PASS name" or "FAIL name: why"), then
"N passed, N failed"; the exit code is 1 when any check failed, 2 when it refused to run.

.PARAMETER Pack
The folder windows-ci-pack.sh made (default: this script's folder).

.PARAMETER Python
python.exe, 3.9 or later (default: the first python.exe on PATH).

.EXAMPLE
powershell -NoProfile -ExecutionPolicy Bypass -File .\windows-ci\windows-ci.ps1
#>
[CmdletBinding()]
param(
    [string]$Pack = $PSScriptRoot,
    [string]$Python = ''
)
Set-StrictMode -Version 2.0
$ErrorActionPreference = 'Stop'

# .NET resolves a relative path against the process's folder, not PowerShell's.
$Pack = (Resolve-Path -LiteralPath $Pack).ProviderPath
$script:Passed = 0
$script:Failed = 0
$script:Logs = Join-Path $Pack 'logs'
$script:Work = Join-Path $env:TEMP ('velmora-windows-ci-' + [guid]::NewGuid().ToString('N').Substring(0, 8))

function Write-Line([string]$Text) { [Console]::Out.WriteLine($Text); [Console]::Out.Flush() }

function Stop-Run([string]$Why) {
    Write-Line "windows-ci.ps1: $Why"
    exit 2
}

# A check passes only when its script block returns exactly $true; anything else (a text, other
# output that leaked, an exception) is its failure. A block that ran nothing on Windows returns
# @{ Skipped = WHY }: a line that says so, counted neither way.
# (The block sees the caller's variables; the names here are chosen not to hide them.)
function Test-Check([string]$CheckName, [scriptblock]$CheckBody) {
    try {
        $checkResult = & $CheckBody
    } catch {
        $checkResult = "exception: $($_.Exception.Message)"
    }
    if (($checkResult -is [hashtable]) -and $checkResult.ContainsKey('Skipped')) {
        Write-Line "SKIP ${CheckName}: $($checkResult['Skipped'])"
    } elseif (($checkResult -is [bool]) -and $checkResult) {
        $script:Passed++
        Write-Line "PASS $CheckName"
    } else {
        $script:Failed++
        $checkWhy = (@($checkResult) | ForEach-Object { "$_" }) -join ' | '
        if ($checkWhy -eq '' -or $checkWhy -eq 'False') { $checkWhy = 'no reason given' }
        Write-Line "FAIL ${CheckName}: $checkWhy"
    }
}

function Compare-Value($Actual, $Expected, [string]$What) {
    if ("$Actual" -ceq "$Expected") { return $true }
    return "${What}: got '$Actual', expected '$Expected'"
}

# One argument for a program that splits its command line as the C runtime does.
function ConvertTo-Argument([string]$Value) {
    if ($Value -ne '' -and $Value -notmatch '[\s"]') { return $Value }
    $escaped = [regex]::Replace($Value, '(\\*)"', { param($m) ($m.Groups[1].Value * 2) + '\"' })
    $escaped = [regex]::Replace($escaped, '(\\+)$', { param($m) $m.Groups[1].Value * 2 })
    return '"' + $escaped + '"'
}

# Runs a program to its end (killed after the time-out); returns its exit code (or 'timeout'),
# standard output and standard error, and keeps both in a log file named after $Log.
function Invoke-Program {
    param(
        [string]$FilePath,
        [string[]]$ArgumentList = @(),
        [int]$TimeoutSeconds = 300,
        [string]$WorkingDirectory = $script:Work,
        [hashtable]$Environment = @{},
        [string]$Log = ''
    )
    $info = New-Object System.Diagnostics.ProcessStartInfo
    $info.FileName = $FilePath
    $info.Arguments = (@($ArgumentList | ForEach-Object { ConvertTo-Argument $_ }) -join ' ')
    $info.WorkingDirectory = $WorkingDirectory
    $info.UseShellExecute = $false
    $info.RedirectStandardOutput = $true
    $info.RedirectStandardError = $true
    $info.RedirectStandardInput = $true
    $info.StandardOutputEncoding = [Text.Encoding]::UTF8
    $info.StandardErrorEncoding = [Text.Encoding]::UTF8
    foreach ($name in $Environment.Keys) { $info.EnvironmentVariables[$name] = $Environment[$name] }
    $process = [System.Diagnostics.Process]::Start($info)
    $process.StandardInput.Close()
    $out = $process.StandardOutput.ReadToEndAsync()
    $err = $process.StandardError.ReadToEndAsync()
    if ($process.WaitForExit($TimeoutSeconds * 1000)) {
        $process.WaitForExit()
        $code = $process.ExitCode
    } else {
        $process.Kill()
        $process.WaitForExit()
        $code = 'timeout'
    }
    $result = [pscustomobject]@{ Code = $code; Out = $out.Result; Err = $err.Result }
    if ($Log -ne '') {
        $text = "> $FilePath $($info.Arguments)`r`nexit: $code`r`n--- stdout`r`n$($result.Out)`r`n--- stderr`r`n$($result.Err)"
        [IO.File]::WriteAllText((Join-Path $script:Logs $Log), $text)
    }
    return $result
}

# --- refusals before anything is changed ---------------------------------------------------

$identity = [Security.Principal.WindowsIdentity]::GetCurrent()
if (-not (New-Object Security.Principal.WindowsPrincipal($identity)).IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)) {
    Stop-Run 'run it from an elevated PowerShell (as administrator): it changes the hosts file, the root store and services'
}
Add-Type -Namespace VelmoraCi -Name Native -MemberDefinition @'
[DllImport("kernel32.dll", CharSet = CharSet.Unicode)] public static extern IntPtr GetModuleHandleW(string name);
[DllImport("kernel32.dll", CharSet = CharSet.Ansi, ExactSpelling = true)] public static extern IntPtr GetProcAddress(IntPtr module, string name);
'@
if ((Test-Path 'HKLM:\Software\Wine') -or
    [VelmoraCi.Native]::GetProcAddress([VelmoraCi.Native]::GetModuleHandleW('ntdll.dll'), 'wine_get_version') -ne [IntPtr]::Zero) {
    Stop-Run 'this is Wine: these tests are for a real Windows machine (scripts/test.sh runs the Wine suites)'
}
foreach ($needed in @('pack.txt', 'x64', 'x86', 'certs\ca.der', 'certs\server.pem', 'packages', 'source\tests\e2e\harness.py',
                      'source\packaging\VelmoraUpdater.wxs', 'source\packaging\build-msi.sh', 'source\docs\admin.md')) {
    if (-not (Test-Path (Join-Path $Pack $needed))) { Stop-Run "$Pack is not a folder of windows-ci-pack.sh: $needed is missing" }
}

# The facts of the pack, and the expected values from the sources the Wine tests check.
$facts = @{}
foreach ($line in [IO.File]::ReadAllLines((Join-Path $Pack 'pack.txt'))) {
    $at = $line.IndexOf('=')
    if ($at -gt 0) { $facts[$line.Substring(0, $at)] = $line.Substring($at + 1) }
}
$Version = $facts['version']
$ServerName = $facts['server'].Split(':')[0]
$BasePackage, $BaseCode = $facts['package'].Split(' ')
$RaisedPackage, $RaisedCode, $RaisedVersion = $facts['raised'].Split(' ')
$FailingPackage, $FailingCode, $FailingVersion = $facts['failing'].Split(' ')

$e2e = Join-Path $Pack 'source\tests\e2e'
# The first group of $Pattern in a file of the pack's source folder (its path as in the repository).
function Get-SourceValue([string]$File, [string]$Pattern) {
    $text = [IO.File]::ReadAllText((Join-Path (Join-Path $Pack 'source') $File))
    $match = [regex]::Match($text, $Pattern, 'Multiline')
    if (-not $match.Success) { Stop-Run "no match for $Pattern in $File" }
    return $match.Groups[1].Value
}
$ServiceName = Get-SourceValue 'tests\e2e\test_control.py' '^NAME = "([^"]+)"'
$InstalledExe = (Get-SourceValue 'tests\e2e\test_package.py' '^INSTALLED_EXE_WIN = "([^"]+)"').Replace('\\', '\')
$InstalledExe = $InstalledExe.Replace('C:\Program Files (x86)', ${env:ProgramFiles(x86)})
$ResetPeriod = Get-SourceValue 'tests\e2e\test_package.py' '^SC_RECOVERY = .* reset= (\d+) '
$RecoveryActions = (Get-SourceValue 'tests\e2e\test_package.py' '^SC_RECOVERY = .* actions= ([a-z0-9/]+)''').Split('/')
$FailureFlag = Get-SourceValue 'tests\e2e\test_package.py' '^SC_FAILURE_FLAG = .*" (\d)''$'
$ServiceConstants = Get-SourceValue 'tests\e2e\test_package.py' '^SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_DISABLED, SERVICE_ERROR_NORMAL = (.+)$'
# The package's own refusal of an older version over a newer one, and the access list it locks
# on its install folder.
$DowngradeMessage = (Get-SourceValue 'packaging\VelmoraUpdater.wxs' 'DowngradeErrorMessage="([^"]+)"').Replace('$(var.ServiceName)', $ServiceName)
$InstallFolderSddl = Get-SourceValue 'packaging\build-msi.sh' '^protected_sddl=''([^'']+)'''
# The guide's scripts that make the data folder beforehand (docs/admin.md, "Making the data
# folder beforehand"), each the fenced block that opens with its own name.
$GuidePowerShell = Get-SourceValue 'docs\admin.md' '(?s)^```powershell\r?\n(# make-datafolder\.ps1: .*?)^```'
$GuideBatch = Get-SourceValue 'docs\admin.md' '(?s)^```bat\r?\n(@echo off\r?\nrem make-datafolder\.cmd: .*?)^```'
$OwnProcess, $AutoStart, $Disabled, $ErrorNormal = $ServiceConstants.Split(',') | ForEach-Object { [Convert]::ToInt32($_.Trim(), $(if ($_.Trim() -like '0x*') { 16 } else { 10 })) }
# The events of a healthy start, in order (docs/admin.md, "Is it working?").
$StartEvents = @('Running under service manager.', 'Init: Update files', 'Init: successfully done.')
$EveryPattern = '^Executing update process every (\d+) seconds$'
$LocalNames = @{ allowedEntities = 'allowedEntities'; restrictedEntities = 'restrictedEntities'; updateinfo = 'updateinfo.txt' }

$DataVendor = Join-Path $env:ProgramData 'Almerit'
$DataFolder = Join-Path $DataVendor 'Velmora'
$InstallVendor = Join-Path ${env:ProgramFiles(x86)} 'Almerit'
$SourceKey = "HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\Application\$ServiceName"
if (Get-Service -Name $ServiceName -ErrorAction SilentlyContinue) { Stop-Run "the service `"$ServiceName`" exists: run this on a machine without the product" }
foreach ($path in @($DataVendor, $InstallVendor, $SourceKey)) {
    if (Test-Path -LiteralPath $path) { Stop-Run "$path exists: run this on a machine without the product (the tests delete it)" }
}
foreach ($code in @($BaseCode, $RaisedCode, $FailingCode)) {
    foreach ($root in @('HKLM:\SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall', 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall')) {
        if (Test-Path -LiteralPath "$root\$code") { Stop-Run "the product $code is installed: run this on a machine without it" }
    }
}

# Folders the data-folder tests move aside, there before the run (only new ones are removed).
$MovedAsideBefore = @(Get-ChildItem -LiteralPath $env:ProgramData -Filter 'Almerit.untrusted-*' -Force -ErrorAction SilentlyContinue | ForEach-Object { $_.FullName })
# What a tests/win program makes and removes itself, found when one was killed on its way: the
# folders of win.windows_defaults_test and win.other_account_test, and the latter's local
# accounts (with their profiles). Only those made during the run are removed.
$TestAccountPattern = 'vlm-attacker-*'
function Get-TestLeftovers {
    $places = @($env:SystemDrive + '\', $env:ProgramData, ${env:ProgramFiles(x86)}, (Join-Path $env:SystemRoot 'Temp'))
    foreach ($place in $places) {
        if ($place) {
            Get-ChildItem -LiteralPath $place -Filter 'velmora-*-test-*' -Force -ErrorAction SilentlyContinue | ForEach-Object { $_.FullName }
        }
    }
}
function Get-TestAccounts { @(Get-LocalUser -Name $TestAccountPattern -ErrorAction SilentlyContinue) }
$LeftoversBefore = @(Get-TestLeftovers)
$AccountsBefore = @(Get-TestAccounts | ForEach-Object { $_.SID.Value })

if ($Python -eq '') {
    $found = Get-Command python.exe -CommandType Application -ErrorAction SilentlyContinue | Select-Object -First 1
    if ($found) { $Python = $found.Source }
}
if ($Python -eq '' -or -not (Test-Path -LiteralPath $Python)) { Stop-Run 'no python.exe: install Python 3.9 or later, or give -Python' }
$null = New-Item -ItemType Directory -Force -Path $script:Work, $script:Logs
$probe = Invoke-Program $Python @('-c', 'import sys; print(sys.version_info >= (3, 9))')
if ($probe.Out.Trim() -ne 'True') { Stop-Run "$Python is not Python 3.9 or later: $($probe.Out)$($probe.Err)" }

Write-Line "windows-ci.ps1: $([Environment]::OSVersion.VersionString), version $Version, update server $ServerName, Python $Python"

# --- what the run adds, and its removal ----------------------------------------------------

$HostsFile = Join-Path $env:SystemRoot 'System32\drivers\etc\hosts'
$script:AddedHostsLines = @()
$script:AddedCa = $null
$script:ServerProcess = $null
$script:ControlFolder = $null

function Add-HostsNames {
    $names = @($ServerName) + @([IO.File]::ReadAllLines((Join-Path $Pack 'source\tools\sandbox-hosts.txt')) |
        Where-Object { $_ -ne '' -and -not $_.StartsWith('#') })
    $lines = @($names | ForEach-Object { "127.0.0.1 $_ # velmora windows-ci" })
    $current = @([IO.File]::ReadAllLines($HostsFile))
    [IO.File]::WriteAllLines($HostsFile, [string[]]($current + $lines), [Text.Encoding]::ASCII)
    $script:AddedHostsLines = $lines
    $null = Invoke-Program 'ipconfig.exe' @('/flushdns')
}

function Remove-HostsNames {
    if ($script:AddedHostsLines.Count -eq 0) { return }
    $kept = New-Object System.Collections.Generic.List[string]
    $left = New-Object System.Collections.Generic.List[string]
    $script:AddedHostsLines | ForEach-Object { $left.Add($_) }
    foreach ($line in [IO.File]::ReadAllLines($HostsFile)) {
        if ($left.Contains($line)) { $null = $left.Remove($line) } else { $kept.Add($line) }
    }
    [IO.File]::WriteAllLines($HostsFile, $kept.ToArray(), [Text.Encoding]::ASCII)
    $script:AddedHostsLines = @()
    $null = Invoke-Program 'ipconfig.exe' @('/flushdns')
}

function Open-RootStore([string]$Mode) {
    $store = New-Object Security.Cryptography.X509Certificates.X509Store('Root', 'LocalMachine')
    $store.Open($Mode)
    return $store
}

function Add-TestCa {
    $ca = New-Object Security.Cryptography.X509Certificates.X509Certificate2((Join-Path $Pack 'certs\ca.der'))
    $store = Open-RootStore 'ReadWrite'
    try {
        if ($store.Certificates.Find('FindByThumbprint', $ca.Thumbprint, $false).Count -eq 0) {
            $store.Add($ca)
            $script:AddedCa = $ca
        }
    } finally { $store.Close() }
}

function Remove-TestCa {
    if ($null -eq $script:AddedCa) { return }
    $store = Open-RootStore 'ReadWrite'
    try { $store.Remove($script:AddedCa) } finally { $store.Close() }
    $script:AddedCa = $null
}

# A folder and everything below it. .NET's recursive delete removes a junction or symbolic link
# found inside as the link, never what it points to (Windows PowerShell's Remove-Item -Recurse
# may follow one); a link in the folder's own place is removed as the link.
function Remove-Tree([string]$Path) {
    $item = Get-Item -LiteralPath $Path -Force
    if ($item.Attributes -band [IO.FileAttributes]::ReparsePoint) {
        if ($item.PSIsContainer) { [IO.Directory]::Delete($Path, $false) } else { [IO.File]::Delete($Path) }
    } elseif ($item.PSIsContainer) {
        [IO.Directory]::Delete($Path, $true)
    } else {
        [IO.File]::Delete($Path)
    }
}

function Get-Registered([string]$Code) {
    foreach ($root in @('HKLM:\SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall', 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall')) {
        $key = Get-ItemProperty -LiteralPath "$root\$Code" -ErrorAction SilentlyContinue
        if ($key) { return $key }
    }
    return $null
}

function Remove-Everything {
    # Each step on its own: one that fails does not keep the others from running.
    $steps = [ordered]@{
        'the sample server' = { if ($script:ServerProcess -and -not $script:ServerProcess.HasExited) { $script:ServerProcess.Kill(); $script:ServerProcess.WaitForExit() } }
        'the packages' = {
            foreach ($code in @($FailingCode, $RaisedCode, $BaseCode)) {
                if (Get-Registered $code) { $null = Invoke-Program 'msiexec.exe' @('/x', $code, '/qn', '/norestart') -TimeoutSeconds 600 -Log "cleanup-$code.txt" }
            }
        }
        'the service entry' = {
            if (Get-Service -Name $ServiceName -ErrorAction SilentlyContinue) {
                $null = Invoke-Program 'sc.exe' @('stop', $ServiceName)
                $null = Invoke-Program 'sc.exe' @('delete', $ServiceName)
            }
            if (Test-Path -LiteralPath $SourceKey) { Remove-Item -LiteralPath $SourceKey -Recurse -Force }
        }
        'the folders' = {
            $moved = @(Get-ChildItem -LiteralPath $env:ProgramData -Filter 'Almerit.untrusted-*' -Force -ErrorAction SilentlyContinue |
                ForEach-Object { $_.FullName } | Where-Object { $MovedAsideBefore -notcontains $_ })
            foreach ($path in @($script:ControlFolder, $InstallVendor, $DataVendor) + $moved) {
                if ($path -and (Test-Path -LiteralPath $path)) { Remove-Tree $path }
            }
        }
        'the test accounts' = {
            foreach ($account in @(Get-TestAccounts | Where-Object { $AccountsBefore -notcontains $_.SID.Value })) {
                Get-CimInstance -ClassName Win32_UserProfile -Filter "SID='$($account.SID.Value)'" | Remove-CimInstance
                Remove-LocalUser -SID $account.SID
            }
            foreach ($path in @(Get-TestLeftovers | Where-Object { $LeftoversBefore -notcontains $_ })) { Remove-Tree $path }
        }
        'the test CA' = { Remove-TestCa }
        'the hosts names' = { Remove-HostsNames }
        'the work folder' = { if (Test-Path -LiteralPath $script:Work) { Remove-Tree $script:Work } }
    }
    foreach ($name in $steps.Keys) {
        try { & $steps[$name] } catch {
            $script:Failed++
            Write-Line "FAIL cleanup, ${name}: $($_.Exception.Message)"
        }
    }
    Test-Check 'cleanup: nothing of the run left' {
        $left = @()
        if (Get-Service -Name $ServiceName -ErrorAction SilentlyContinue) { $left += 'the service entry' }
        foreach ($path in @($script:ControlFolder, $InstallVendor, $DataVendor, $SourceKey)) {
            if ($path -and (Test-Path -LiteralPath $path)) { $left += $path }
        }
        foreach ($code in @($BaseCode, $RaisedCode, $FailingCode)) { if (Get-Registered $code) { $left += "product $code" } }
        $left += @(Get-TestAccounts | Where-Object { $AccountsBefore -notcontains $_.SID.Value } | ForEach-Object { "the account $($_.Name)" })
        $left += @(Get-TestLeftovers | Where-Object { $LeftoversBefore -notcontains $_ })
        $hosts = [IO.File]::ReadAllText($HostsFile)
        if ($hosts.Contains('# velmora windows-ci')) { $left += 'lines in the hosts file' }
        if ($left.Count -eq 0) { return $true }
        return "left: $($left -join ', ')"
    }
}

# --- the checks ------------------------------------------------------------------------------

function Invoke-WinTests {
    foreach ($arch in @('x64', 'x86')) {
        foreach ($test in Get-ChildItem -Path (Join-Path $Pack "$arch\tests") -Filter '*_test.exe' | Sort-Object Name) {
            $name = $test.BaseName
            Test-Check "win.$name ($arch)" {
                $run = Invoke-Program $test.FullName @() -TimeoutSeconds 600 -WorkingDirectory (Split-Path $test.FullName) -Log "win-$arch-$name.txt"
                if ($run.Code -ne 0) { return "exit $($run.Code); see logs\win-$arch-$name.txt" }
                # A skip is for Wine only: on Windows every test runs.
                $skipped = @([regex]::Matches($run.Out, '(?m)^\[  SKIPPED \] (\S+\.\S+)') | ForEach-Object { $_.Groups[1].Value } | Sort-Object -Unique)
                if ($skipped.Count -gt 0) { return "skipped on Windows: $($skipped -join ', ')" }
                if ($run.Out -notmatch '(?m)^\[  PASSED  \] \d+ test') { return 'no PASSED line' }
                return $true
            }
        }
    }
}

# The modules each tree runs under Wine (tests/CMakeLists.txt), less those of the Linux side:
# test_endtoend (nginx), test_publish (server/publish), test_signing (osslsigncode), which test
# no Windows behaviour. A module only Wine can run is one skip that says why.
$E2eModules = @{
    x64 = @('test_terminal', 'test_download', 'test_schedule', 'test_datafolder_guard', 'test_datafolder_attacks',
            'test_junctions', 'test_other_account', 'test_dll_search', 'test_shipped_file', 'test_control',
            'test_service_mode')
    x86 = @('test_shipped_file', 'test_dll_search', 'test_terminal', 'test_service_mode', 'test_package')
}
$LinuxSideModules = @('test_endtoend', 'test_publish', 'test_signing')
# Skips that are no platform's but a tree's, as under Wine.
$TreeSkips = @("the size limit is the shipped 32-bit file's")

function Invoke-E2e {
    Write-Line "  not run here (they test the Linux side): $(@($LinuxSideModules | ForEach-Object { "e2e.$_" }) -join ', ')"
    foreach ($arch in @('x64', 'x86')) {
        $environment = @{
            VELMORA_ARCH = $arch
            VELMORA_BUILD = (Join-Path $Pack $arch)
            VELMORA_SOURCE = (Join-Path $Pack 'source')
            VELMORA_UPDATE_SERVER = $facts['server']
            VELMORA_VERSION = $Version
            PYTHONIOENCODING = 'utf-8'
            PYTHONDONTWRITEBYTECODE = '1'
        }
        foreach ($module in $E2eModules[$arch]) {
            Test-Check "e2e.$module ($arch)" {
                $run = Invoke-Program $Python @('-m', 'unittest', '-v', $module) -TimeoutSeconds 900 -WorkingDirectory $e2e -Environment $environment -Log "e2e-$arch-$module.txt"
                # unittest prints the reason as Python's repr: in double quotes when it holds a single one.
                $reasons = @([regex]::Matches($run.Err, '(?m) \.\.\. skipped ([''"])(.*)\1\r?$') | ForEach-Object { $_.Groups[2].Value })
                foreach ($reason in ($reasons | Sort-Object -Unique)) { Write-Line "  skipped in e2e.$module ($arch): $reason" }
                if ($run.Code -ne 0) { return "exit $($run.Code); see logs\e2e-$arch-$module.txt" }
                $foreign = @($reasons | Where-Object { -not $_.StartsWith('Wine only: ') -and $TreeSkips -notcontains $_ })
                if ($foreign.Count -gt 0) { return "skipped on Windows: $($foreign -join '; ')" }
                $ran = [regex]::Match($run.Err, '(?m)^Ran (\d+) tests? in ')
                if (-not $ran.Success -or [int]$ran.Groups[1].Value -eq 0) { return 'no tests ran' }
                # A module only Wine can run passes nothing here.
                if ([int]$ran.Groups[1].Value -eq $reasons.Count) { return @{ Skipped = ($reasons | Sort-Object -Unique) -join '; ' } }
                return $true
            }
        }
    }
}

# An object's owner and access list as Get-Acl's SDDL gives them: the owner, the DACL's flags
# ("P" protected, "AI" set by the auto-inheriting calls) and its entries, sorted (an access list
# of allow entries only grants the same whatever their order).
function Get-ListFacts([string]$Path) {
    $sddl = (Get-Acl -LiteralPath $Path).Sddl
    $dacl = [regex]::Match($sddl, 'D:([A-Z]*)((?:\([^)]*\))*)')
    return [pscustomobject]@{
        Owner = [regex]::Match($sddl, '^O:(.+?)(?:G:|D:|S:|$)').Groups[1].Value
        Protected = $dacl.Groups[1].Value.Contains('P')
        Entries = @([regex]::Matches($dacl.Groups[2].Value, '\([^)]*\)') | ForEach-Object { $_.Value } | Sort-Object)
        Sddl = $sddl
    }
}

# Whether $Path has exactly the protected list $Expected ("D:P(...)..."): protected, nothing
# inherited, the same entries; with $Owner, also that owner (an SDDL alias such as BA).
function Test-ProtectedList([string]$Path, [string]$Expected, [string]$Owner = '') {
    if (-not (Test-Path -LiteralPath $Path)) { return "no $Path" }
    $facts = Get-ListFacts $Path
    $want = @([regex]::Matches($Expected, '\([^)]*\)') | ForEach-Object { $_.Value } | Sort-Object)
    $problems = @()
    if (-not $facts.Protected) { $problems += 'not protected' }
    if (($facts.Entries -join '') -cne ($want -join '')) { $problems += "entries $($facts.Entries -join ''), expected $($want -join '')" }
    if ($Owner -ne '' -and $facts.Owner -cne $Owner) { $problems += "owner $($facts.Owner), expected $Owner" }
    if ($problems.Count -eq 0) { return $true }
    return "${Path}: $($problems -join '; ') (read $($facts.Sddl))"
}

function New-Junction([string]$Link, [string]$Target) {
    $run = Invoke-Program 'cmd.exe' @('/d', '/c', 'mklink', '/J', $Link, $Target)
    if ($run.Code -ne 0) { throw "mklink /J $Link ${Target}: $($run.Out)$($run.Err)" }
}

function Test-IsLink([string]$Path) {
    $item = Get-Item -LiteralPath $Path -Force -ErrorAction SilentlyContinue
    return ($null -ne $item) -and [bool]($item.Attributes -band [IO.FileAttributes]::ReparsePoint)
}

# The guide's two scripts that make the data folder beforehand, run as the guide says, each from
# a machine without the folders: both made with the service's list (the package's, which the docs
# tests hold equal to the service's) and Administrators as owner, a second run changing nothing, a
# junction at either name stopping it with exit status 1 and nothing made through it, and an
# Almerit that exists, with another product's folder, left exactly as it was.
function Invoke-GuideScripts {
    $forms = [ordered]@{
        'make-datafolder.ps1' = @{ Text = $GuidePowerShell; Run = { param($file) Invoke-Program 'powershell.exe' @('-NoProfile', '-ExecutionPolicy', 'Bypass', '-File', $file) -Log "guide-$(Split-Path -Leaf $file).txt" } }
        'make-datafolder.cmd' = @{ Text = $GuideBatch; Run = { param($file) Invoke-Program 'cmd.exe' @('/d', '/c', $file) -Log "guide-$(Split-Path -Leaf $file).txt" } }
    }
    foreach ($scriptName in $forms.Keys) {
        $file = Join-Path $script:Work $scriptName
        # cmd reads labels reliably only from lines that end in CR LF.
        [IO.File]::WriteAllText($file, ($forms[$scriptName].Text -replace "`r?`n", "`r`n"), [Text.Encoding]::ASCII)
        $runIt = $forms[$scriptName].Run
        $target = Join-Path $script:Work "$scriptName-target"
        if (Test-Path -LiteralPath $DataVendor) { Remove-Tree $DataVendor }

        Test-Check "guide: $scriptName makes both folders" {
            $run = & $runIt $file
            if ($run.Code -ne 0) { return "exit $($run.Code): $($run.Out)$($run.Err)" }
            foreach ($path in @($DataVendor, $DataFolder)) {
                $listed = Test-ProtectedList $path $InstallFolderSddl 'BA'
                if ($listed -ne $true) { return $listed }
            }
            return $true
        }
        Test-Check "guide: $scriptName run again changes nothing" {
            $before = @($DataVendor, $DataFolder | ForEach-Object { (Get-ListFacts $_).Sddl })
            $run = & $runIt $file
            if ($run.Code -ne 0) { return "exit $($run.Code): $($run.Out)$($run.Err)" }
            $after = @($DataVendor, $DataFolder | ForEach-Object { (Get-ListFacts $_).Sddl })
            if (($before -join '|') -cne ($after -join '|')) { return "before $($before -join ' '), after $($after -join ' ')" }
            return $true
        }
        foreach ($at in @($DataVendor, $DataFolder)) {
            Test-Check "guide: $scriptName stops at a junction at $at" {
                if (Test-Path -LiteralPath $DataVendor) { Remove-Tree $DataVendor }
                if (Test-Path -LiteralPath $target) { Remove-Tree $target }
                $null = New-Item -ItemType Directory -Path $target
                if ($at -eq $DataFolder) { $null = New-Item -ItemType Directory -Path $DataVendor }
                New-Junction $at $target
                $run = & $runIt $file
                $problems = @()
                if ($run.Code -ne 1) { $problems += "exit $($run.Code), expected 1" }
                if (-not (Test-IsLink $at)) { $problems += "$at is no longer the junction" }
                $made = @(Get-ChildItem -LiteralPath $target -Force | ForEach-Object { $_.Name })
                if ($made.Count -gt 0) { $problems += "made in the junction's target: $($made -join ', ')" }
                Remove-Tree $at
                if ($problems.Count -eq 0) { return $true }
                return $problems -join '; '
            }
        }
        Test-Check "guide: $scriptName leaves an Almerit that exists as it was" {
            if (Test-Path -LiteralPath $DataVendor) { Remove-Tree $DataVendor }
            $null = New-Item -ItemType Directory -Path (Join-Path $DataVendor 'Other')
            [IO.File]::WriteAllText((Join-Path $DataVendor 'Other\settings.txt'), 'another product''s')
            $before = (Get-ListFacts $DataVendor).Sddl
            $run = & $runIt $file
            if ($run.Code -ne 0) { return "exit $($run.Code): $($run.Out)$($run.Err)" }
            if ((Get-ListFacts $DataVendor).Sddl -cne $before) { return "Almerit's list changed: $before -> $((Get-ListFacts $DataVendor).Sddl)" }
            if ([IO.File]::ReadAllText((Join-Path $DataVendor 'Other\settings.txt')) -cne 'another product''s') { return 'the other product''s file changed' }
            return Test-ProtectedList $DataFolder $InstallFolderSddl 'BA'
        }
        if (Test-Path -LiteralPath $DataVendor) { Remove-Tree $DataVendor }
        if (Test-Path -LiteralPath $target) { Remove-Tree $target }
    }
}

# tools/update_server.py serving server/sample on 127.0.0.1:443, its request lines in a log file
# (a file, not a pipe nobody reads once the service runs).
function Start-SampleServer {
    $certs = Join-Path $Pack 'certs'
    $log = Join-Path $script:Logs 'update-server.txt'
    $arguments = @('-u', (Join-Path $Pack 'source\tools\update_server.py'), '--cert', (Join-Path $certs 'server.pem'),
        '--key', (Join-Path $certs 'server.key'), '--host', '127.0.0.1', '--port', '443',
        '--root', (Join-Path $Pack 'source\server\sample'))
    $script:ServerProcess = Start-Process -FilePath $Python -ArgumentList ((@($arguments | ForEach-Object { ConvertTo-Argument $_ })) -join ' ') `
        -NoNewWindow -PassThru -RedirectStandardOutput $log -RedirectStandardError (Join-Path $script:Logs 'update-server-errors.txt')
    # Ready once it accepts a connection.
    $deadline = (Get-Date).AddSeconds(30)
    while ($true) {
        $client = New-Object Net.Sockets.TcpClient
        try { $client.Connect('127.0.0.1', 443); break } catch { } finally { $client.Close() }
        if ($script:ServerProcess.HasExited -or (Get-Date) -gt $deadline) { throw 'tools/update_server.py did not start: see logs\update-server-errors.txt' }
        Start-Sleep -Milliseconds 200
    }
}

function Get-ServiceState {
    $service = Get-CimInstance -ClassName Win32_Service -Filter "Name='$($ServiceName.Replace("'", "\'"))'"
    if ($null -eq $service) { return $null }
    return [pscustomobject]@{ State = $service.State; ProcessId = $service.ProcessId }
}

function Wait-ServiceState([string]$State, [int]$Seconds = 60) {
    $deadline = (Get-Date).AddSeconds($Seconds)
    do {
        $current = Get-ServiceState
        if ($current -and $current.State -eq $State) { return $current }
        Start-Sleep -Milliseconds 250
    } while ((Get-Date) -lt $deadline)
    return $null
}

# The three files the service stored, compared with the served ones, waiting up to $Seconds.
function Test-StoredFiles([int]$Seconds = 90) {
    $deadline = (Get-Date).AddSeconds($Seconds)
    $sample = Join-Path $Pack 'source\server\sample'
    do {
        $differ = @()
        foreach ($remote in $LocalNames.Keys) {
            $stored = Join-Path $DataFolder $LocalNames[$remote]
            $served = [IO.File]::ReadAllBytes((Join-Path $sample $remote))
            if (-not (Test-Path -LiteralPath $stored)) { $differ += "$($LocalNames[$remote]) missing"; continue }
            try { $bytes = [IO.File]::ReadAllBytes($stored) } catch { $differ += "$($LocalNames[$remote]) unreadable"; continue }
            if ([Convert]::ToBase64String($bytes) -ne [Convert]::ToBase64String($served)) { $differ += "$($LocalNames[$remote]) differs" }
        }
        if ($differ.Count -eq 0) { return $true }
        Start-Sleep -Milliseconds 500
    } while ((Get-Date) -lt $deadline)
    return "in ${DataFolder}: $($differ -join ', ')"
}

function Invoke-Control([string]$Action, [string]$Exe) {
    return Invoke-Program $Exe @('-service', $Action) -TimeoutSeconds 120 -Log "control-$Action.txt"
}

function Test-ControlSucceeds([string]$Action, [string]$Exe) {
    $run = Invoke-Control $Action $Exe
    if ($run.Code -ne 0 -or $run.Out -ne '' -or $run.Err -ne '') {
        return "-service ${Action}: exit $($run.Code), stdout '$($run.Out.Trim())', stderr '$($run.Err.Trim())'"
    }
    return $true
}

# sc.exe's fields (English labels, as the hosted images have them) as a table: NAME -> text.
function Get-ScFields([string]$Query) {
    $run = Invoke-Program 'sc.exe' @($Query, $ServiceName) -Log "sc-$Query.txt"
    if ($run.Code -ne 0) { throw "sc.exe $Query failed with $($run.Code): $($run.Out.Trim())" }
    $fields = @{}
    $last = $null
    foreach ($line in ($run.Out -split "`r?`n")) {
        $match = [regex]::Match($line, '^\s+([A-Z_]+(?: \([^)]*\))?)\s*:\s?(.*)$')
        if ($match.Success) {
            $last = $match.Groups[1].Value
            $fields[$last] = $match.Groups[2].Value.Trim()
        } elseif ($last -and $line.Trim() -ne '') {
            $fields[$last] += "`n" + $line.Trim()
        }
    }
    return $fields
}

function Test-Entry([string]$ExpectedImage) {
    $qc = Get-ScFields 'qc'
    $problems = @()
    foreach ($pair in @(@('TYPE', "$('{0:x}' -f $OwnProcess)"), @('START_TYPE', "$AutoStart"), @('ERROR_CONTROL', "$ErrorNormal"),
                        @('BINARY_PATH_NAME', "`"$ExpectedImage`""), @('SERVICE_START_NAME', 'LocalSystem'))) {
        $value = $qc[$pair[0]]
        if ($pair[0] -ne 'BINARY_PATH_NAME' -and $pair[0] -ne 'SERVICE_START_NAME' -and $null -ne $value) { $value = $value.Split(' ')[0] }
        if ("$value" -cne $pair[1]) { $problems += "sc qc $($pair[0]): '$value', expected '$($pair[1])'" }
    }
    if ($problems.Count -eq 0) { return $true }
    return $problems -join '; '
}

function Test-Recovery {
    $failure = Get-ScFields 'qfailure'
    $flag = Get-ScFields 'qfailureflag'
    $problems = @()
    if ($failure['RESET_PERIOD (in seconds)'] -ne $ResetPeriod) { $problems += "reset period '$($failure['RESET_PERIOD (in seconds)'])', expected $ResetPeriod" }
    $actions = @([regex]::Matches("$($failure['FAILURE_ACTIONS'])", '(RESTART|REBOOT|RUN PROCESS|NONE) -- Delay = (\d+) milliseconds') |
        ForEach-Object { "$($_.Groups[1].Value.ToLower())/$($_.Groups[2].Value)" }) -join '/'
    if ($actions -ne ($RecoveryActions -join '/')) { $problems += "actions '$actions', expected '$($RecoveryActions -join '/')'" }
    $expectedFlag = $(if ($FailureFlag -eq '1') { 'TRUE' } else { 'FALSE' })
    if ($flag['FAILURE_ACTIONS_ON_NONCRASH_FAILURES'] -ne $expectedFlag) { $problems += "failure flag '$($flag['FAILURE_ACTIONS_ON_NONCRASH_FAILURES'])', expected $expectedFlag" }
    if ($problems.Count -eq 0) { return $true }
    return $problems -join '; '
}

function Invoke-ControlAndServiceMode {
    # The shipped program in a folder made for the run below Program Files (x86), with a blank
    # in its name (the entry must quote it).
    $script:ControlFolder = Join-Path ${env:ProgramFiles(x86)} ('Velmora CI ' + [guid]::NewGuid().ToString('N').Substring(0, 8))
    $null = New-Item -ItemType Directory -Path $script:ControlFolder
    $exe = Join-Path $script:ControlFolder 'VelmoraUpdater.exe'
    Copy-Item -LiteralPath (Join-Path $Pack 'x86\VelmoraUpdater.exe') -Destination $exe
    $started = Get-Date

    Test-Check 'control: -service install' { Test-ControlSucceeds 'install' $exe }
    Test-Check 'control: the entry as sc qc reads it' { Test-Entry $exe }
    Test-Check 'control: the event source' {
        $source = Get-ItemProperty -LiteralPath $SourceKey -ErrorAction SilentlyContinue
        if ($null -eq $source) { return "no $SourceKey" }
        return $true
    }
    Test-Check 'control: -service start' { Test-ControlSucceeds 'start' $exe }
    $first = Wait-ServiceState 'Running'
    Test-Check 'service mode: running under the service manager' { if ($first) { $true } else { "state $((Get-ServiceState).State)" } }
    Test-Check 'service mode: the three files stored equal the served ones' { Test-StoredFiles }
    Test-Check 'service mode: the TLS version negotiated' {
        # WinHTTP offers TLS 1.3 from Windows Server 2022 and Windows 11 (build 20348) on, and the
        # program asks for it; before, TLS 1.2. The server's request lines end with what it negotiated.
        $build = [Environment]::OSVersion.Version.Build
        $expected = if ($build -ge 20348) { 'TLSv1.3' } else { 'TLSv1.2' }
        $requests = @(Get-Content -LiteralPath (Join-Path $script:Logs 'update-server.txt') -ErrorAction SilentlyContinue |
            Where-Object { $_ -match '^GET /v1/' })
        if ($requests.Count -eq 0) { return 'no request lines in logs\update-server.txt' }
        $other = @($requests | Where-Object { -not $_.EndsWith(" $expected") })
        if ($other.Count -gt 0) { return "expected $expected on build ${build}: $($other[0])" }
        return $true
    }
    Test-Check 'service mode: the start events as Event Viewer shows them' {
        $deadline = (Get-Date).AddSeconds(30)
        do {
            $events = @(Get-WinEvent -FilterHashtable @{ LogName = 'Application'; ProviderName = $ServiceName; StartTime = $started } -Oldest -ErrorAction SilentlyContinue)
            if ($events.Count -ge 4) { break }
            Start-Sleep -Milliseconds 500
        } while ((Get-Date) -lt $deadline)
        $texts = @($events | ForEach-Object { "$($_.Message)".Trim() })
        if ($texts.Count -lt 4) { return "events: $($texts -join ' | ')" }
        for ($i = 0; $i -lt 3; $i++) {
            if ($texts[$i] -cne $StartEvents[$i]) { return "event $($i + 1): '$($texts[$i])', expected '$($StartEvents[$i])'" }
        }
        $every = [regex]::Match($texts[3], $EveryPattern)
        if (-not $every.Success -or [int]$every.Groups[1].Value -lt 10800 -or [int]$every.Groups[1].Value -gt 14399) { return "event 4: '$($texts[3])'" }
        $wrong = @($events[0..3] | Where-Object { $_.Id -ne 1 -or $_.Level -ne 4 })
        if ($wrong.Count -gt 0) { return "ids and levels: $(@($events[0..3] | ForEach-Object { "$($_.Id)/$($_.Level)" }) -join ', '), expected 1/4" }
        return $true
    }
    Test-Check 'control: -service start of a running service fails' {
        $run = Invoke-Control 'start' $exe
        if ($run.Code -ne 1) { return "exit $($run.Code)" }
        return $true
    }
    Test-Check 'control: -service restart' { Test-ControlSucceeds 'restart' $exe }
    Test-Check 'control: restart made a new process' {
        $second = Wait-ServiceState 'Running'
        if ($null -eq $second -or $null -eq $first) { return 'not running' }
        if ($second.ProcessId -eq $first.ProcessId) { return "the same process $($first.ProcessId)" }
        return $true
    }
    Test-Check 'control: -service stop' { Test-ControlSucceeds 'stop' $exe }
    Test-Check 'control: stopped when stop returned' { Compare-Value (Get-ServiceState).State 'Stopped' 'state' }
    Test-Check 'control: -service uninstall' { Test-ControlSucceeds 'uninstall' $exe }
    Test-Check 'control: no entry and no event source left' {
        if (Get-ServiceState) { return 'the entry is still there' }
        if (Test-Path -LiteralPath $SourceKey) { return 'the event source is still there' }
        return $true
    }
    # The data folder the service made is the package's to meet anew.
    if (Test-Path -LiteralPath $DataVendor) { Remove-Tree $DataVendor }
}

function Invoke-Msi([string]$Name, [string[]]$Arguments) {
    $log = Join-Path $script:Logs "msi-$Name.txt"
    return Invoke-Program 'msiexec.exe' ($Arguments + @('/qn', '/norestart', '/l*v', $log)) -TimeoutSeconds 600
}

function Test-Installed([string]$Code, [string]$ExpectedVersion) {
    $others = @(@($BaseCode, $RaisedCode, $FailingCode) | Where-Object { $_ -ne $Code -and (Get-Registered $_) })
    if ($others.Count -gt 0) { return "also installed: $($others -join ', ')" }
    $product = Get-Registered $Code
    if ($null -eq $product) { return "$Code is not installed" }
    return Compare-Value $product.DisplayVersion $ExpectedVersion 'installed version'
}

function Invoke-Package {
    $packages = Join-Path $Pack 'packages'
    $base = Join-Path $packages $BasePackage
    $raised = Join-Path $packages $RaisedPackage
    $failing = Join-Path $packages $FailingPackage

    Test-Check 'package: install with STARTSERVICE=0' { Compare-Value (Invoke-Msi 'install-nostart' @('/i', $base, 'STARTSERVICE=0')).Code 0 'msiexec' }
    Test-Check 'package: installed, its entry as sc qc reads it' { Test-Entry $InstalledExe }
    Test-Check 'package: the recovery actions as sc qfailure and qfailureflag read them' { Test-Recovery }
    Test-Check 'package: STARTSERVICE=0 left the service stopped' { Compare-Value (Get-ServiceState).State 'Stopped' 'state' }
    Test-Check 'package: installed version' { Test-Installed $BaseCode $Version }
    Test-Check 'package: the install folder has the locked access list the package declares' {
        Test-ProtectedList (Split-Path -Parent $InstalledExe) $InstallFolderSddl
    }

    Test-Check 'package: the program deleted before the repair' { Remove-Item -LiteralPath $InstalledExe -Force; -not (Test-Path -LiteralPath $InstalledExe) }
    Test-Check 'package: repair with /fomus' { Compare-Value (Invoke-Msi 'repair' @('/fomus', $base)).Code 0 'msiexec' }
    Test-Check 'package: the repair put the missing program back' { if (Test-Path -LiteralPath $InstalledExe) { $true } else { "no $InstalledExe" } }
    Test-Check 'package: the entry after the repair' { Test-Entry $InstalledExe }
    Test-Check 'package: the recovery actions after the repair' { Test-Recovery }

    Test-Check 'package: remove' { Compare-Value (Invoke-Msi 'remove-nostart' @('/x', $base)).Code 0 'msiexec' }
    Test-Check 'package: removed, no entry' { if (Get-ServiceState) { 'the entry is still there' } elseif (Get-Registered $BaseCode) { 'still registered' } else { $true } }

    Test-Check 'package: install with the start' { Compare-Value (Invoke-Msi 'install' @('/i', $base)).Code 0 'msiexec' }
    Test-Check 'package: the service runs at the end of the install' { if (Wait-ServiceState 'Running') { $true } else { "state $((Get-ServiceState).State)" } }
    Test-Check 'package: the installed service stored the served files' { Test-StoredFiles }

    Test-Check 'package: upgrade to the raised version' { Compare-Value (Invoke-Msi 'upgrade' @('/i', $raised)).Code 0 'msiexec' }
    Test-Check 'package: only the raised version installed' { Test-Installed $RaisedCode $RaisedVersion }
    Test-Check 'package: the entry after the upgrade' { Test-Entry $InstalledExe }
    Test-Check 'package: the recovery actions after the upgrade' { Test-Recovery }
    Test-Check 'package: the upgraded service runs' { if (Wait-ServiceState 'Running') { $true } else { "state $((Get-ServiceState).State)" } }

    $downgradeStarted = Get-Date
    Test-Check 'package: the older package over the newer fails with 1603' { Compare-Value (Invoke-Msi 'downgrade' @('/i', $base)).Code 1603 'msiexec' }
    Test-Check 'package: refused at its launch condition with the package''s downgrade message' {
        $log = [IO.File]::ReadAllText((Join-Path $script:Logs 'msi-downgrade.txt'))
        if (-not $log.Contains($DowngradeMessage)) { return "no '$DowngradeMessage' in logs\msi-downgrade.txt" }
        if ($log -notmatch 'Action ended [\d:]+: LaunchConditions\. Return value 3\.') { return 'LaunchConditions did not fail in logs\msi-downgrade.txt' }
        return $true
    }
    Test-Check 'package: the downgrade message in the event log' {
        $events = @(Get-WinEvent -FilterHashtable @{ LogName = 'Application'; ProviderName = 'MsiInstaller'; StartTime = $downgradeStarted } -ErrorAction SilentlyContinue)
        if (@($events | Where-Object { "$($_.Message)".Contains($DowngradeMessage) }).Count -gt 0) { return $true }
        return "no MsiInstaller event holds it; since the attempt: $(@($events | ForEach-Object { "$($_.Id): $("$($_.Message)".Trim())" }) -join ' | ')"
    }
    Test-Check 'package: the refused downgrade left the raised version' { Test-Installed $RaisedCode $RaisedVersion }

    Test-Check 'package: an upgrade failing inside its transaction fails with 1603' { Compare-Value (Invoke-Msi 'rollback' @('/i', $failing)).Code 1603 'msiexec' }
    Test-Check 'package: it failed at its failing action, after the old product''s removal began' {
        $log = [IO.File]::ReadAllText((Join-Path $script:Logs 'msi-rollback.txt'))
        if ($log -notmatch 'Action ended [\d:]+: VelmoraTestFails\. Return value 3\.') { return 'no failed VelmoraTestFails in logs\msi-rollback.txt' }
        if ($log -notmatch 'Action start [\d:]+: RemoveExistingProducts\.') { return 'no RemoveExistingProducts in logs\msi-rollback.txt' }
        return $true
    }
    Test-Check 'package: rolled back to the raised version' { Test-Installed $RaisedCode $RaisedVersion }
    Test-Check 'package: the entry after the rollback' { Test-Entry $InstalledExe }
    Test-Check 'package: the recovery actions after the rollback' { Test-Recovery }
    Test-Check 'package: the program after the rollback' { if (Test-Path -LiteralPath $InstalledExe) { $true } else { "no $InstalledExe" } }

    # An administrator's "disabled" outlives a failed upgrade: the rollback restores the entry as it was.
    Test-Check 'package: the service set disabled before a failing upgrade' {
        $run = Invoke-Program 'sc.exe' @('config', $ServiceName, 'start=', 'disabled') -Log 'sc-config-disabled.txt'
        if ($run.Code -ne 0) { return "sc.exe config failed with $($run.Code): $($run.Out.Trim())" }
        # And stopped, as an administrator who disables it stops it.
        $null = Invoke-Program 'sc.exe' @('stop', $ServiceName) -Log 'sc-stop-disabled.txt'
        if (-not (Wait-ServiceState 'Stopped')) { return "state $((Get-ServiceState).State)" }
        Compare-Value ((Get-ScFields 'qc')['START_TYPE'] -split ' ')[0] $Disabled 'sc qc START_TYPE'
    }
    Test-Check 'package: the failing upgrade of a disabled service fails with 1603' { Compare-Value (Invoke-Msi 'rollback-disabled' @('/i', $failing)).Code 1603 'msiexec' }
    Test-Check 'package: rolled back to the raised version, still disabled' {
        $installed = Test-Installed $RaisedCode $RaisedVersion
        if ($installed -ne $true) { return $installed }
        $state = (Get-ServiceState).State
        if ($state -ne 'Stopped') { return "state $state, expected Stopped" }
        Compare-Value ((Get-ScFields 'qc')['START_TYPE'] -split ' ')[0] $Disabled 'sc qc START_TYPE after the rollback'
    }
    Test-Check 'package: the recovery actions after the rollback of the disabled service' { Test-Recovery }

    Test-Check 'package: remove the raised version' { Compare-Value (Invoke-Msi 'remove' @('/x', $raised)).Code 0 'msiexec' }
    Test-Check 'package: removed: no entry, no event source, no program, nothing registered' {
        $left = @()
        if (Get-ServiceState) { $left += 'the entry' }
        if (Test-Path -LiteralPath $SourceKey) { $left += 'the event source' }
        if (Test-Path -LiteralPath $InstalledExe) { $left += $InstalledExe }
        foreach ($code in @($BaseCode, $RaisedCode, $FailingCode)) { if (Get-Registered $code) { $left += $code } }
        if ($left.Count -eq 0) { return $true }
        return "left: $($left -join ', ')"
    }
    Test-Check 'package: the removal left the data folder' { if (Test-Path -LiteralPath $DataFolder) { $true } else { "no $DataFolder" } }
}

try {
    Add-HostsNames
    Add-TestCa
    Invoke-WinTests
    Invoke-E2e
    Invoke-GuideScripts
    Start-SampleServer
    Invoke-ControlAndServiceMode
    Invoke-Package
} catch {
    $script:Failed++
    Write-Line "FAIL the run stopped: $($_.Exception.Message) ($($_.InvocationInfo.PositionMessage))"
} finally {
    Remove-Everything
}
Write-Line "$($script:Passed) passed, $($script:Failed) failed"
if ($script:Failed -gt 0) { exit 1 }
exit 0
