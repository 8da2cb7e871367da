// Shown when the page cannot make its adapter (for example a browser
// without a usable database).
export function OutsideNotice({ detail }: { detail: string }) {
  return (
    <div className="outside-notice" role="alert">
      <div className="outside-card">
        <h1>Pelvarix</h1>
        <p>Pelvarix konnte nicht gestartet werden.</p>
        <p className="hint">{detail}</p>
      </div>
    </div>
  );
}
